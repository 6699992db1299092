// The row of tabs over a library page: one button per tab, the shown one marked.
export function TabRow<T extends string>({
  tabs,
  shown,
  onShow,
}: {
  tabs: readonly (readonly [T, string])[];
  shown: T;
  onShow: (tab: T) => void;
}) {
  return (
    <div className="tb-tabs">
      {tabs.map(([t, label]) => (
        <button key={t} type="button" className={t === shown ? "tb-tab is-active" : "tb-tab"} onClick={() => onShow(t)}>
          {label}
        </button>
      ))}
    </div>
  );
}
