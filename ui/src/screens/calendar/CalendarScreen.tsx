// Stand-in for the calendar view screen until it is built.
import { BackLink } from '../../components/BackLink';
import { ScreenHeader } from '../../components/ScreenHeader';
import type { CalendarScreenProps } from '../../frame/screenProps';

export function CalendarScreen({ onBack }: CalendarScreenProps) {
  return (
    <section className="screen">
      <BackLink label="Sync jobs" onBack={onBack} />
      <ScreenHeader title="Calendar" subtitle="Outlook events and their sync status." />
    </section>
  );
}
