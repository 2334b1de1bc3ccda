// The banners above every screen: the start-up banner and the error banner with the recovery of
// a stale background service.
import { isBackendProblem } from '../api/messages';
import { Button } from '../components/Button';
import { Spinner } from '../components/Marks';

export function StartBanner() {
  return (
    <div className="banner" role="status">
      <Spinner />
      <span className="banner-text">Starting Sennaro...</span>
    </div>
  );
}

interface ErrorBannerProps {
  text: string;
  recovering: boolean;
  onRecover(): void;
  onDismiss(): void;
}

export function ErrorBanner({ text, recovering, onRecover, onDismiss }: ErrorBannerProps) {
  return (
    <div className="banner banner-error" role="alert">
      <span className="banner-text">{text}</span>
      {isBackendProblem(text) && (
        <Button look="primary" disabled={recovering} onClick={onRecover}>
          {recovering ? 'Restarting...' : 'Restart background service'}
        </Button>
      )}
      <Button look="quiet" onClick={onDismiss}>
        Dismiss
      </Button>
    </div>
  );
}
