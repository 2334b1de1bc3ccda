// The sync jobs screen: the job list or one job's detail, the new-job dialog, the questions before
// a reset or a deletion, each job's menu and alerts, and the notifications that follow a run the
// user started.
import { useState } from 'react';
import type { JobRecord, UndoResult } from '../../api/types';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { accountBeingReset, BUSY_GOOGLE_SIGN_IN, BUSY_NEW_JOB, isGoogleBusy } from '../../frame/busy';
import type { JobsScreenProps } from '../../frame/screenProps';
import { JobAlerts } from './JobAlerts';
import { JobDetail } from './JobDetail';
import { JobMenu } from './JobMenu';
import { JobsList } from './JobsList';
import { NewJobDialog } from './NewJobDialog';
import { PreviewDialog } from './PreviewDialog';
import { UndoResultDialog } from './UndoResultDialog';
import { runNotices } from './runNotices';
import { KEPT_COPIES_NOTICE, runOutcomeText, UNDO_QUESTION, verifyOutcomeText } from './trustRules';
import './jobs.css';

/** The answer of the last alert action, shown with that job's alerts. */
interface JobNotice {
  jobId: string;
  text: string;
}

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
  const [notice, setNotice] = useState<JobNotice | null>(null);
  const [previewing, setPreviewing] = useState<string | null>(null);
  const [undone, setUndone] = useState<UndoResult | null>(null);
  const googleName = (job: { google_calendar_id: string | null } | undefined) =>
    (job?.google_calendar_id && props.googleCalendarsById.get(job.google_calendar_id)?.name) || 'Google calendar';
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

  /** Runs an action on a job and shows its answer with that job's alerts. */
  const answered =
    <T,>(act: (jobId: string) => Promise<T | null>, text: (answer: T) => string) =>
    async (jobId: string) => {
      const answer = await act(jobId);
      if (answer !== null) setNotice({ jobId, text: text(answer) });
    };
  const applyHeld = answered(actions.applyHeldDeletions, runOutcomeText);
  const keepHeld = answered(actions.keepHeldCopies, () => KEPT_COPIES_NOTICE);
  const verify = answered(actions.verifyJob, verifyOutcomeText);
  const repair = answered(actions.repairJob, runOutcomeText);
  const askUndo = (jobId: string) =>
    setQuestion({
      text: UNDO_QUESTION,
      confirmLabel: 'Undo',
      act: () => void actions.undoJob(jobId).then(setUndone),
    });

  const menuOf = (job: JobRecord) => (
    <JobMenu
      open={props.openJobMenu === job.id}
      busy={props.busy === job.id}
      undoAvailable={job.undo_available === true}
      onMenu={(open) => actions.setJobMenu(open ? job.id : null)}
      onSync={() => void syncNow(job.id)}
      onPreview={() => setPreviewing(job.id)}
      onVerify={() => void verify(job.id)}
      onUndo={() => askUndo(job.id)}
      onReset={() => askReset(job.id)}
      onDelete={() => askDelete(job.id)}
    />
  );
  const alertsOf = (job: JobRecord) => (
    <JobAlerts
      job={job}
      googleAccounts={props.googleAccounts}
      signingIn={isGoogleBusy(props.busy)}
      reconnecting={accountBeingReset(props.busy)}
      busy={props.busy === job.id}
      notice={notice?.jobId === job.id ? notice.text : null}
      onReconnect={(accountId) => void actions.reconnectGoogle(accountId)}
      onApplyHeld={() => void applyHeld(job.id)}
      onKeepHeld={() => void keepHeld(job.id)}
      onRepair={() => void repair(job.id)}
    />
  );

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
          menu={menuOf(props.selectedJob)}
          alerts={alertsOf(props.selectedJob)}
          onBack={() => actions.navigate('jobs')}
          onSave={save}
          previewRepoint={actions.previewRepoint}
          onSync={() => void syncNow(props.selectedJob!.id)}
          onDelete={() => askDelete(props.selectedJob!.id)}
          onOpenLog={() => actions.setActivityLogOpen(true)}
        />
      ) : (
        <JobsList
          jobs={jobs}
          jobsError={props.jobsError}
          counts={props.counts}
          outlookById={props.outlookCalendarsById}
          googleById={props.googleCalendarsById}
          busyKey={props.busy}
          now={now}
          menuOf={menuOf}
          alertsOf={alertsOf}
          onNewJob={actions.openNewJob}
          onOpenJob={actions.openJob}
          onToggleEnabled={(job) => void actions.saveJob({ ...job, enabled: !job.enabled })}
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
          googleName={googleName(props.draft)}
          loadPreview={() => actions.previewNewJob(props.draft)}
          onChange={actions.setDraft}
          onCancel={actions.closeNewJob}
          onCreate={() => void actions.saveNewJob(props.draft)}
          onConnectGoogle={() => void actions.connectGoogle()}
        />
      )}
      {previewing !== null && (
        <PreviewDialog
          jobId={previewing}
          googleName={googleName(jobs.find((job) => job.id === previewing))}
          load={() => actions.previewJob(previewing)}
          onClose={() => setPreviewing(null)}
          onSync={() => {
            setPreviewing(null);
            void syncNow(previewing);
          }}
        />
      )}
      {undone && <UndoResultDialog result={undone} onClose={() => setUndone(null)} />}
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
