// The icon set: 24×24 drawings stroked in the current text colour.
import type { ReactNode, SVGProps } from "react";

export interface IconProps {
  size?: number;
  className?: string;
}

interface BaseProps extends IconProps {
  children: ReactNode;
  hidden?: boolean;
  fill?: string;
  extra?: SVGProps<SVGSVGElement>;
}

function Svg({ size = 16, className, children, hidden, fill = "none" }: BaseProps) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill={fill}
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      className={className}
      aria-hidden={hidden ? "true" : undefined}
    >
      {children}
    </svg>
  );
}

/** The common base: hidden from assistive technology. */
export function Icon(props: Omit<BaseProps, "hidden">) {
  return <Svg {...props} hidden />;
}

const make = (draw: ReactNode, hidden = true) =>
  function DrawnIcon(p: IconProps) {
    return hidden ? <Icon {...p}>{draw}</Icon> : <Svg {...p}>{draw}</Svg>;
  };

export const PlayIcon = make(<polygon points="6 4 20 12 6 20 6 4" fill="currentColor" />);
export const PauseIcon = make(
  <>
    <rect x="6" y="4" width="4" height="16" fill="currentColor" />
    <rect x="14" y="4" width="4" height="16" fill="currentColor" />
  </>,
);
export const NextIcon = make(
  <>
    <polygon points="5 4 15 12 5 20 5 4" fill="currentColor" />
    <line x1="19" y1="5" x2="19" y2="19" />
  </>,
);
export const PreviousIcon = make(
  <>
    <polygon points="19 20 9 12 19 4 19 20" fill="currentColor" />
    <line x1="5" y1="19" x2="5" y2="5" />
  </>,
);
export const ShuffleIcon = make(
  <>
    <polyline points="16 3 21 3 21 8" />
    <line x1="4" y1="20" x2="21" y2="3" />
    <polyline points="21 16 21 21 16 21" />
    <line x1="15" y1="15" x2="21" y2="21" />
    <line x1="4" y1="4" x2="9" y2="9" />
  </>,
);
export const RepeatIcon = make(
  <>
    <polyline points="17 1 21 5 17 9" />
    <path d="M3 11V9a4 4 0 0 1 4-4h14" />
    <polyline points="7 23 3 19 7 15" />
    <path d="M21 13v2a4 4 0 0 1-4 4H3" />
  </>,
);
export const RepeatOneIcon = make(
  <>
    <polyline points="17 1 21 5 17 9" />
    <path d="M3 11V9a4 4 0 0 1 4-4h14" />
    <polyline points="7 23 3 19 7 15" />
    <path d="M21 13v2a4 4 0 0 1-4 4H3" />
    <path d="M11 10h1v4" />
  </>,
);
export const VolumeIcon = make(
  <>
    <polygon points="11 5 6 9 2 9 2 15 6 15 11 19 11 5" />
    <path d="M15.54 8.46a5 5 0 0 1 0 7.07" />
    <path d="M19.07 4.93a10 10 0 0 1 0 14.14" />
  </>,
);
export const MutedIcon = make(
  <>
    <polygon points="11 5 6 9 2 9 2 15 6 15 11 19 11 5" />
    <line x1="23" y1="9" x2="17" y2="15" />
    <line x1="17" y1="9" x2="23" y2="15" />
  </>,
  false,
);
export const StopIcon = make(<rect x="5" y="5" width="14" height="14" rx="1" />, false);
export const QueueIcon = make(
  <>
    <line x1="3" y1="6" x2="15" y2="6" />
    <line x1="3" y1="12" x2="15" y2="12" />
    <line x1="3" y1="18" x2="11" y2="18" />
    <circle cx="18" cy="17" r="2" />
  </>,
);
export const SearchIcon = make(
  <>
    <circle cx="11" cy="11" r="7" />
    <line x1="21" y1="21" x2="16.65" y2="16.65" />
  </>,
);
export const PlusIcon = make(
  <>
    <line x1="12" y1="5" x2="12" y2="19" />
    <line x1="5" y1="12" x2="19" y2="12" />
  </>,
);
export const MusicIcon = make(
  <>
    <path d="M9 18V5l12-2v13" />
    <circle cx="6" cy="18" r="3" />
    <circle cx="18" cy="16" r="3" />
  </>,
);
export const MoreIcon = make(
  <>
    <circle cx="5" cy="12" r="1" />
    <circle cx="12" cy="12" r="1" />
    <circle cx="19" cy="12" r="1" />
  </>,
);
export const TrashIcon = make(
  <>
    <polyline points="3 6 5 6 21 6" />
    <path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6" />
    <path d="M10 11v6M14 11v6M9 6V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2" />
  </>,
);
export const ChevronUpIcon = make(<polyline points="18 15 12 9 6 15" />);
export const ChevronDownIcon = make(<polyline points="6 9 12 15 18 9" />);
export const ChevronRightIcon = make(<polyline points="9 18 15 12 9 6" />, false);
export const BackIcon = make(
  <>
    <line x1="19" y1="12" x2="5" y2="12" />
    <polyline points="12 19 5 12 12 5" />
  </>,
);
export const FolderIcon = make(
  <path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z" />,
);
export const CloseIcon = make(
  <>
    <line x1="18" y1="6" x2="6" y2="18" />
    <line x1="6" y1="6" x2="18" y2="18" />
  </>,
);
export const EditIcon = make(
  <>
    <path d="M12 20h9" />
    <path d="M16.5 3.5a2.12 2.12 0 0 1 3 3L7 19l-4 1 1-4z" />
  </>,
);
export const DownloadIcon = make(
  <>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="7 10 12 15 17 10" />
    <line x1="12" y1="15" x2="12" y2="3" />
  </>,
  false,
);
export const UploadIcon = make(
  <>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="17 8 12 3 7 8" />
    <line x1="12" y1="3" x2="12" y2="15" />
  </>,
  false,
);
export const SendIcon = make(
  <>
    <line x1="22" y1="2" x2="11" y2="13" />
    <polygon points="22 2 15 22 11 13 2 9 22 2" />
  </>,
  false,
);
export const LyricsIcon = make(
  <>
    <line x1="4" y1="6" x2="14" y2="6" />
    <line x1="4" y1="11" x2="14" y2="11" />
    <line x1="4" y1="16" x2="10" y2="16" />
    <path d="M18 4v12l3-2" />
  </>,
  false,
);
export const FilterIcon = make(<polygon points="22 3 2 3 10 12.46 10 19 14 21 14 12.46 22 3" />, false);
export const HeartIcon = make(
  <path d="M20.84 4.61a5.5 5.5 0 0 0-7.78 0L12 5.67l-1.06-1.06a5.5 5.5 0 0 0-7.78 7.78L12 21.23l8.84-8.84a5.5 5.5 0 0 0 0-7.78z" />,
  false,
);
export const CheckCircleIcon = make(
  <>
    <path d="M22 11.08V12a10 10 0 1 1-5.93-9.14" />
    <polyline points="22 4 12 14.01 9 11.01" />
  </>,
  false,
);

export function StarIcon({ fill = "none", ...p }: IconProps & { fill?: string }) {
  return (
    <Svg {...p} fill={fill}>
      <polygon points="12 2 15.09 8.26 22 9.27 17 14.14 18.18 21.02 12 17.77 5.82 21.02 7 14.14 2 9.27 8.91 8.26 12 2" />
    </Svg>
  );
}
