// Compile-time checks of the api's parameter lists and answers; tsc (part of the build) fails when one of
// the marked lines stops being an error. Never imported.
import { api } from "./api";
import type { AlbumSummary, LibraryStats, PlayerState } from "./records";

export async function typecheck(): Promise<void> {
  // @ts-expect-error get_config takes no parameter
  void api.getConfig(1);
  // @ts-expect-error track_set_rating takes an id and a rating
  void api.trackSetRating(1);
  // @ts-expect-error there is no such command
  void api.getConfigs();
  // @ts-expect-error the rating is a number
  void api.trackSetRating(1, "3");
  void api.trackSetRating(1, 3);
  void api.slskSearch("q", 10);
  void api.searchHistory();
  const stats: LibraryStats = await api.getStats();
  const albums: AlbumSummary[] = await api.listAlbums();
  const state: PlayerState = await api.playAlbum(1);
  // @ts-expect-error get_stats answers LibraryStats, not a list
  const wrong: AlbumSummary[] = await api.getStats();
  void [stats, albums, state, wrong];
}
