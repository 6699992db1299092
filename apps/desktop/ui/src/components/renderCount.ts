// Render counts of the list rows and cards, by component name, read by the benchmarks and browser tests
// (window.__tbRenders) to show that position ticks never reach them. Counting costs one increment.
declare global {
  interface Window {
    __tbRenders?: Record<string, number>;
  }
}

export function countRender(name: string): void {
  const counts = (window.__tbRenders ??= {});
  counts[name] = (counts[name] ?? 0) + 1;
}
