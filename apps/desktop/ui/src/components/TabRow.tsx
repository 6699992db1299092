// The row of tabs over a page, and a filter's chips: one button per choice, the chosen one marked.
export function TabRow<T extends string>({
  tabs,
  shown,
  onShow,
  className,
}: {
  tabs: readonly (readonly [T, string])[];
  shown: T;
  onShow: (tab: T) => void;
  /** A class of the page's own beside the row's. */
  className?: string;
}) {
  return (
    <div className={className ? `tb-tabs ${className}` : "tb-tabs"}>
      {tabs.map(([t, label]) => (
        <button key={t} type="button" className={t === shown ? "tb-tab is-active" : "tb-tab"} onClick={() => onShow(t)}>
          {label}
        </button>
      ))}
    </div>
  );
}

/** The chips of one filter, each a choice's value, label and tooltip (if any), the chosen one marked. */
export function FilterChips<T extends string>({
  choices,
  chosen,
  onChoose,
}: {
  choices: readonly (readonly [T, string, string?])[];
  chosen: T;
  onChoose: (choice: T) => void;
}) {
  return (
    <>
      {choices.map(([c, label, tip]) => (
        <button
          key={c}
          type="button"
          className={c === chosen ? "tb-filter-chip is-active" : "tb-filter-chip"}
          data-tip={tip}
          onClick={() => onChoose(c)}
        >
          {label}
        </button>
      ))}
    </>
  );
}
