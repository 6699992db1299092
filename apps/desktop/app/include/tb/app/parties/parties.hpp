// Listening parties: a host in a Soulseek room plays a queue that the room's members follow, each from
// their own library. Messages travel as room chat (tb/app/parties/wire.hpp); the registry is the
// `parties` member of AppState (tb/app/parties/registry.hpp).
//
// Who may move the player: only the host of the party this user chose to follow (party_join), and pause,
// seek and position only while the player's current entry is that party's track. Everything a room
// member posts is checked before it touches the registry or the player.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tb/app/command.hpp"
#include "tb/app/parties/registry.hpp"
#include "tb/app/parties/wire.hpp"
#include "tb/base/result.hpp"

namespace tb::shell {
class App;
}

namespace tb::app {

struct AppState;

// Where party work runs: the shell's runtime in the program, a test's own threads in tests.
struct PartyRuntime {
  std::function<void(std::function<void()>)> spawn;
  std::function<void(std::chrono::milliseconds, std::function<void()>)> spawn_after;
};

// What every party operation works with: the state (kept alive by detached sends) and the runtime.
struct PartyCtx {
  std::shared_ptr<AppState> st;
  PartyRuntime rt;
};

PartyCtx party_ctx(shell::App& app, std::shared_ptr<AppState> st);

// The host's limits: add requests accepted per sender per minute, senders tracked at once, and the
// shortest gap between two "sync" messages of one party.
inline constexpr size_t kAddRequestsPerMinute = 5;
inline constexpr size_t kAddRequestSenders = 256;
inline constexpr std::chrono::milliseconds kSyncInterval{1000};

// Sends one message to the room through the running daemon; nothing when none runs, failures dropped.
void party_send(const PartyCtx& ctx, const std::string& room, const PartyMessage& m);
void party_send_position(const PartyCtx& ctx, const std::string& room, const std::string& party_id,
                         double position);
// Sends the party's whole state as "sync", at most once per kSyncInterval per party: a change inside the
// interval goes out at its end with the state as it then is.
void party_broadcast_sync(const PartyCtx& ctx, const std::string& room, const PartyState& state);

// party://update with the room and the state (null after an end).
void emit_party_update(AppState& st, const std::string& room, const PartyState* state);

// The configured Soulseek user name, or the empty text.
std::string current_slsk_username(AppState& st);

// One room message that starts with the marker, as the chat intake hands it over.
void handle_party_message(const PartyCtx& ctx, const std::string& room, const std::string& sender,
                          std::string_view text);

// The library track a party entry stands for here: the first (lowest id) whose title and artist equal
// the entry's byte for byte; a track without an artist never matches. Read through the title index.
Result<std::optional<int64_t>> find_party_track(AppState& st, const std::string& title,
                                                const std::string& artist);

// Makes the player follow a followed party's state: its current entry, found in this library, plays
// (unless it already is the current entry) and a drift over 2 s is corrected.
void apply_party_playback(const PartyCtx& ctx, const PartyState& state);
// The player's queue becomes the library tracks with these ids (ids without a row left out) and the one
// at `start` of that list plays from its beginning.
Status play_track_ids(AppState& st, const std::vector<int64_t>& ids, size_t start);

// Commands, as the table calls them through the handle and as tests call them with a context.
Status party_start(const PartyCtx& ctx, const std::string& room);
Status party_join(const PartyCtx& ctx, const std::string& room);
Status party_leave(const PartyCtx& ctx, const std::string& room);
Status party_end(const PartyCtx& ctx, const std::string& room);
std::vector<std::string> parties_active(AppState& st);
Json party_status(AppState& st, const std::string& room);
Status party_add(const PartyCtx& ctx, const std::string& room, int64_t track_id);
Status party_remove(const PartyCtx& ctx, const std::string& room, uint64_t index);
Status party_move(const PartyCtx& ctx, const std::string& room, uint64_t from, uint64_t to);
Status party_play(const PartyCtx& ctx, const std::string& room, uint64_t index);
Status party_pause(const PartyCtx& ctx, const std::string& room);
Status party_seek(const PartyCtx& ctx, const std::string& room, double position);
// The host's queue has ended: each hosted party that was playing is paused at the end of its track, the
// room is sent "pause" and party://update is pushed. Nothing when the player plays again by now.
void party_host_queue_ended(const PartyCtx& ctx);
// The host's player changed its current track, whatever changed it (the end of a track, Next, a play from
// the library): each hosted party makes that track its current entry (a track from outside its queue
// joins the queue) and tells the room, unless the change was a party play's own.
void party_host_track_changed(const PartyCtx& ctx, int64_t track_id);
// A hosted party that plays has the host player's live position rather than the one last recorded.
void live_party_position(AppState& st, PartyState& s);

// Fills the hooks the player monitor and the chat intake call (the set-up's party step).
void install_party_hooks(shell::App& app, const std::shared_ptr<AppState>& st);
// The hooks on a given runtime (tests).
void install_party_hooks(const PartyCtx& ctx);

std::span<const Command> parties_commands();

}  // namespace tb::app
