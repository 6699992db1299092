// Compile-time checks of the api's parameter lists; tsc (part of the build) fails when one of the marked
// lines stops being an error. Never imported.
import { api } from "./api";

export function typecheck(): void {
  // @ts-expect-error get_config takes no parameter
  void api.getConfig(1);
  // @ts-expect-error track_set_rating takes an id and a rating
  void api.trackSetRating(1);
  // @ts-expect-error there is no such command
  void api.getConfigs();
  void api.trackSetRating(1, 3);
  void api.slskSearch("q", 10);
  void api.searchHistory();
}
