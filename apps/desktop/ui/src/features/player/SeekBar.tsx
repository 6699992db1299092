import { useRef, useState, type PointerEvent } from "react";
import { formatTime } from "../../components/format";

interface Props {
  position: number;
  duration: number;
  onSeek: (seconds: number) => void;
  className?: string;
  /** Takes no pointer: the player cannot seek now (it is stopped). */
  disabled?: boolean;
}

/** The seek line: a click or a drag seeks; player updates do not move it during a drag. */
export function SeekBar({ position, duration, onSeek, className, disabled = false }: Props) {
  const [drag, setDrag] = useState<number | null>(null);
  const dragging = useRef(false);
  const track = useRef<HTMLDivElement>(null);
  const effective = duration > 0 ? duration : 0;
  const shown = drag ?? position;

  const secondsAt = (e: PointerEvent) => {
    const box = track.current?.getBoundingClientRect();
    if (!box || box.width <= 0 || effective === 0) return 0;
    return Math.min(1, Math.max(0, (e.clientX - box.left) / box.width)) * effective;
  };

  const fill = effective === 0 ? 0 : (Math.min(shown, effective) / effective) * 100;
  return (
    <div className={["tb-progress", className].filter(Boolean).join(" ")}>
      <div
        ref={track}
        className="tb-progress-track"
        role="slider"
        aria-label="Seek"
        aria-valuemin={0}
        aria-valuemax={Math.round(effective)}
        aria-valuenow={Math.round(shown)}
        aria-disabled={disabled || undefined}
        onPointerDown={(e) => {
          if (effective === 0 || disabled) return;
          e.currentTarget.setPointerCapture?.(e.pointerId);
          dragging.current = true;
          setDrag(secondsAt(e));
        }}
        onPointerMove={(e) => {
          if (dragging.current) setDrag(secondsAt(e));
        }}
        onPointerUp={() => {
          if (!dragging.current) return;
          dragging.current = false;
          const value = drag;
          setDrag(null);
          if (value !== null && effective > 0) onSeek(Math.min(effective, Math.max(0, value)));
        }}
      >
        <div className="tb-progress-fill" style={{ width: `${fill}%` }} />
      </div>
      <div className="tb-progress-times">
        <span>{formatTime(shown)}</span>
        <span>{formatTime(effective)}</span>
      </div>
    </div>
  );
}
