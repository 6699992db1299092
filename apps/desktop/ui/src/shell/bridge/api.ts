// `api`: one method per backend command, made from COMMANDS by one rule: the method is the command's name
// in camel case, its parameters, in order, become the command's argument keys, and it answers the
// command's result type as the list declares it. Five methods shape their arguments themselves (below).
import { COMMANDS, methodName, type AnyCommand } from "./commands";
import { invoke, type Args } from "./invoke";
import type { Id, SearchResult, PlayerState, SavedSearch, WishlistEntry, WishlistEntryInput } from "./records";

type Camel<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<Camel<Tail>>}` : S;
type Sig<C> = C extends { sig?: infer F } ? Exclude<F, undefined> : never;
type Method<F> = F extends (...args: infer P) => infer Res ? (...args: P) => Promise<Res> : never;

type PlainApi = { [C in AnyCommand as Camel<C["name"]>]: Method<Sig<C>> };

interface SpecialApi {
  slskSearch(query: string, limit: number, searchKey?: string | null): Promise<SearchResult[]>;
  wishlistAdd(entry: WishlistEntryInput): Promise<Id>;
  wishlistUpdate(entry: WishlistEntry): Promise<null>;
  playLocalPath(path: string, next?: boolean): Promise<PlayerState>;
  searchHistory(limit?: number): Promise<SavedSearch[]>;
}

export type Api = Omit<PlainApi, keyof SpecialApi> & SpecialApi;

function plainMethod(spec: AnyCommand) {
  const { name, keys } = spec;
  return (...values: unknown[]) => {
    const args: Args = {};
    keys.forEach((key, i) => {
      args[key] = values[i];
    });
    return invoke(name, args);
  };
}

function build(): Api {
  const methods: Record<string, unknown> = {};
  for (const spec of COMMANDS) methods[methodName(spec.name)] = plainMethod(spec);
  const special: SpecialApi = {
    slskSearch: (query, limit, searchKey) => invoke("slsk_search", { query, limit, searchKey: searchKey ?? null }),
    wishlistAdd: (entry) => invoke("wishlist_add", { ...entry }),
    wishlistUpdate: (entry) => invoke("wishlist_update", { entry: { ...entry } }),
    playLocalPath: (path, next) => invoke("play_local_path", { path, next: next ?? false }),
    searchHistory: (limit) => invoke("search_history", { limit: limit ?? 8 }),
  };
  return Object.freeze({ ...methods, ...special }) as Api;
}

export const api: Api = build();
