// Keeps a failure of one view inside that view: the rest of the window stays drawn, and the view shows
// what went wrong with a way back (drawing it again, or another page from the sidebar).
import { Component, type ErrorInfo, type ReactNode } from "react";

interface Props {
  /** What the view is called in its error text. */
  name: string;
  /** A change of this draws the view again (another page or tab chosen). */
  resetKey?: string;
  children?: ReactNode;
}

interface State {
  error: Error | null;
}

export function viewErrorText(name: string, error: unknown): string {
  const detail = error instanceof Error ? error.message : String(error);
  return `The ${name} could not be shown: ${detail}`;
}

export class ViewBoundary extends Component<Props, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error(`view ${this.props.name} failed`, error, info.componentStack);
  }

  componentDidUpdate(prev: Props) {
    if (this.state.error && prev.resetKey !== this.props.resetKey) this.setState({ error: null });
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="tb-empty tb-view-failed" role="alert">
        <div className="tb-empty-title">Something went wrong here</div>
        <div className="tb-empty-subtitle">{viewErrorText(this.props.name, this.state.error)}</div>
        <button
          type="button"
          className="tb-btn tb-btn-primary tb-empty-action"
          onClick={() => this.setState({ error: null })}
        >
          Try again
        </button>
      </div>
    );
  }
}
