/** The organiser's pattern when none is saved: shared by the settings page and the organiser dialog. */
export const DEFAULT_ORGANIZE_PATTERN = "%albumartist%/%album%/%track% - %title%";
