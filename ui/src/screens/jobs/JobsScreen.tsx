// The sync jobs screen: the job list or one job's detail, the new-job dialog, the questions before
// a reset or a deletion, and the notifications that follow a run the user started.
import { useState } from 'react';
import type { JobRecord } from '../../api/types';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { BUSY_GOOGLE_SIGN_IN, BUSY_NEW_JOB } from '../../frame/busy';
import type { JobsScreenProps } from '../../frame/screenProps';
import { JobDetail } from './JobDetail';
import { JobsList } from './JobsList';
import { NewJobDialog } from './NewJobDialog';
import { runNotices } from './runNotices';
import './jobs.css';

interface Question {
  text: string;
  confirmLabel: string;
  act: () => void;
}

const RESET_QUESTION = 'Delete all tracked Google events for this sync job and clear its sync state?';
const DELETE_QUESTION = 'Delete this sync job? This clears its mapping state but does not delete Google events.';

export function JobsScreen(props: JobsScreenProps) {
  const { jobs, actions } = props;
  const [question, setQuestion] = useState<Question | null>(null);
  const now = new Date();

  const syncNow = async (jobId: string) => {
    const result = await actions.syncJob(jobId);
    if (!result) return;
    const name = jobs.find((job) => job.id === jobId)?.name ?? result.pair?.name ?? 'Sync job';
    for (const notice of runNotices(result, name, props.preferences)) await actions.notify(notice.title, notice.body);
  };
  const save = async (job: JobRecord) => (await actions.saveJob(job)) !== null;
  const askReset = (jobId: string) =>
    setQuestion({ text: RESET_QUESTION, confirmLabel: 'Reset', act: () => void actions.resetJob(jobId) });
  const askDelete = (jobId: string) =>
    setQuestion({ text: DELETE_QUESTION, confirmLabel: 'Delete', act: () => void actions.deleteJob(jobId) });

  return (
    <>
      {props.view === 'detail' && props.selectedJob ? (
        <JobDetail
          key={props.selectedJob.id}
          job={props.selectedJob}
          outlookCalendars={props.outlookCalendars}
          googleCalendars={props.googleCalendars}
          logLines={props.logLines}
          busy={props.busy === props.selectedJob.id}
          now={now}
          onBack={() => actions.navigate('jobs')}
          onSave={save}
          onSync={() => void syncNow(props.selectedJob!.id)}
          onDelete={() => askDelete(props.selectedJob!.id)}
          onOpenLog={() => actions.setActivityLogOpen(true)}
        />
      ) : (
        <JobsList
          jobs={jobs}
          counts={props.counts}
          outlookById={props.outlookCalendarsById}
          googleById={props.googleCalendarsById}
          busyKey={props.busy}
          openMenuId={props.openJobMenu}
          now={now}
          onNewJob={actions.openNewJob}
          onOpenJob={actions.openJob}
          onToggleEnabled={(job) => void actions.saveJob({ ...job, enabled: !job.enabled })}
          onMenu={actions.setJobMenu}
          onSync={(jobId) => void syncNow(jobId)}
          onReset={askReset}
          onDelete={askDelete}
          onOpenAccounts={() => actions.navigate('accounts')}
        />
      )}
      {props.newJobOpen && (
        <NewJobDialog
          draft={props.draft}
          outlookCalendars={props.outlookCalendars}
          googleCalendars={props.googleCalendars}
          googleConnected={props.googleConnected}
          saving={props.busy === BUSY_NEW_JOB}
          connecting={props.busy === BUSY_GOOGLE_SIGN_IN}
          onChange={actions.setDraft}
          onCancel={actions.closeNewJob}
          onCreate={() => void actions.saveNewJob(props.draft)}
          onConnectGoogle={() => void actions.connectGoogle()}
        />
      )}
      {question && (
        <ConfirmDialog
          question={question.text}
          confirmLabel={question.confirmLabel}
          onCancel={() => setQuestion(null)}
          onConfirm={() => {
            setQuestion(null);
            question.act();
          }}
        />
      )}
    </>
  );
}
