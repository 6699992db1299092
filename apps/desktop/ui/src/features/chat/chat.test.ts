import { describe, expect, it } from "vitest";
import { nowPlayingQuery, orderUsers } from "./ChatView";

describe("nowPlayingQuery", () => {
  it.each([
    ["[Now Playing] Song — Band [Album]", "Song — Band [Album]"],
    ["[now playing] x", "x"],
    ["[now playing]    ", null],
    ["now playing: x", null],
    ["hello", null],
  ])("%j → %j", (text, query) => expect(nowPlayingQuery(text)).toBe(query));
});

describe("orderUsers", () => {
  it("puts this user first even when another name sorts before it", () => {
    expect(orderUsers(["zed", "Anna", "me", "bob"], "me")).toEqual(["me", "Anna", "bob", "zed"]);
  });
  it("leaves out nothing when this user is not in the room", () => {
    expect(orderUsers(["b", "a"], "me")).toEqual(["a", "b"]);
  });
});
