// `api`: one method per backend command, made from COMMANDS by one rule: the method is the command's name
// in camel case and its parameters, in order, become the command's argument keys. Five methods shape their
// arguments themselves (below).
import { COMMANDS, methodName, type CommandSpec } from "./commands";
import { invoke, type Args } from "./invoke";

type Camel<S extends string> = S extends `${infer Head}_${infer Tail}` ? `${Head}${Capitalize<Camel<Tail>>}` : S;
type Keys<C> = C extends readonly [string, ...infer Rest extends readonly string[]] ? Rest : [];
type Method<K extends readonly string[]> = <T = unknown>(...args: { -readonly [I in keyof K]: unknown }) => Promise<T>;

type PlainApi = { [C in CommandSpec as Camel<C[0]>]: Method<Keys<C>> };

export interface WishlistEntryInput {
  title: string;
  artist?: string | null;
  minBitrate?: number | null;
  losslessOnly?: boolean;
  minSize?: number | null;
  maxSize?: number | null;
  [key: string]: unknown;
}

export interface WishlistEntry extends WishlistEntryInput {
  id: number;
  enabled: boolean;
}

interface SpecialApi {
  slskSearch<T = unknown>(query: string, limit: number, searchKey?: string | null): Promise<T>;
  wishlistAdd<T = unknown>(entry: WishlistEntryInput): Promise<T>;
  wishlistUpdate<T = unknown>(entry: WishlistEntry): Promise<T>;
  playLocalPath<T = unknown>(path: string, next?: boolean): Promise<T>;
  searchHistory<T = unknown>(limit?: number): Promise<T>;
}

export type Api = Omit<PlainApi, keyof SpecialApi> & SpecialApi;

function plainMethod(spec: CommandSpec) {
  const [command, ...keys] = spec;
  return (...values: unknown[]) => {
    const args: Args = {};
    keys.forEach((key, i) => {
      args[key] = values[i];
    });
    return invoke(command, args);
  };
}

function build(): Api {
  const methods: Record<string, unknown> = {};
  for (const spec of COMMANDS) methods[methodName(spec[0])] = plainMethod(spec);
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
