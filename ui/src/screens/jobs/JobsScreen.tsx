// Stand-in for the sync jobs screen until it is built: lists the jobs and reaches the activity log.
import { Button } from '../../components/Button';
import { ScreenHeader } from '../../components/ScreenHeader';
import type { JobsScreenProps } from '../../frame/screenProps';

export function JobsScreen({ jobs, actions }: JobsScreenProps) {
  return (
    <section className="screen">
      <ScreenHeader
        title="Sync jobs"
        subtitle={`${jobs.length} jobs`}
        action={<Button onClick={() => actions.setActivityLogOpen(true)}>Activity log</Button>}
      />
      <ul className="card-list">
        {jobs.map((job) => (
          <li className="card" key={job.id}>
            {job.name}
          </li>
        ))}
      </ul>
    </section>
  );
}
