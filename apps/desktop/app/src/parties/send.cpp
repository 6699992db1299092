// Sending party messages, the host's sync throttle, the party://update push and the hooks.
#include <deque>
#include <mutex>
#include <tuple>

#include "internal.hpp"
#include "tb/app/soulseek/frame.hpp"
#include "tb/app/state.hpp"
#include "tb/shell/shell.hpp"
#include "tb/slsk/calls.hpp"

namespace tb::app {

namespace {

constexpr std::string_view kPartyUpdate = "party://update";

int64_t now_ms() {
  return static_cast<int64_t>(unix_ms_now());
}

}  // namespace

PartyCtx party_ctx(shell::App& app, std::shared_ptr<AppState> st) {
  PartyRuntime rt;
  rt.spawn = [&app](std::function<void()> f) { app.spawn(std::move(f)); };
  rt.spawn_after = [&app](std::chrono::milliseconds d, std::function<void()> f) {
    app.spawn_after(d, std::move(f));
  };
  return {std::move(st), std::move(rt)};
}

void party_send(const PartyCtx& ctx, const std::string& room, const PartyMessage& m) {
  auto client = require_slsk_client(*ctx.st);
  if (!client) return;  // no daemon: nothing is sent, nothing reported
  (void)slsk::send_room_message(*client, room, party_room_text(m));
}

void party_send_position(const PartyCtx& ctx, const std::string& room, const std::string& party_id,
                         double position) {
  party_send(ctx, room, party::Position{party_id, position});
}

namespace {

// While the party plays, its recorded position is where the last play or seek put it; the room gets
// where the host's player is now, or every follower would be sent back there.
party::Sync sync_of(AppState& st, const PartyState& s) {
  party::Sync m{s.id, s.queue, s.index, s.position, s.playing};
  if (s.playing) {
    auto pl = st.player.lock();
    m.position = clamp_party_position(s, pl->engine.position());
  }
  return m;
}

// The waiting sync of a party, sent once its interval has passed, with the state as it is by then.
void flush_sync(const PartyCtx& ctx, const std::string& room, const std::string& id) {
  std::optional<PartyState> copy;
  {
    auto pr = ctx.st->parties.lock();
    auto it = pr->rooms.find(room);
    if (it == pr->rooms.end() || it->second.party_id != id || !it->second.sync_pending) return;
    it->second.sync_pending = false;
    it->second.last_sync_ms = now_ms();
    auto p = pr->parties.find(id);
    if (p == pr->parties.end()) return;
    copy = p->second;
  }
  party_send(ctx, room, sync_of(*ctx.st, *copy));
}

}  // namespace

void party_broadcast_sync(const PartyCtx& ctx, const std::string& room, const PartyState& state) {
  std::optional<std::chrono::milliseconds> wait;
  {
    auto pr = ctx.st->parties.lock();
    auto it = pr->rooms.find(room);
    if (it != pr->rooms.end() && it->second.party_id == state.id && it->second.is_host) {
      RoomParty& rp = it->second;
      if (rp.sync_pending) return;  // the waiting one will carry this change
      const int64_t now = now_ms();
      const int64_t since = now - rp.last_sync_ms;
      if (rp.last_sync_ms != 0 && since >= 0 && since < kSyncInterval.count()) {
        rp.sync_pending = true;
        wait = std::chrono::milliseconds(kSyncInterval.count() - since);
      } else {
        rp.last_sync_ms = now;
      }
    }
  }
  if (wait) {
    PartyCtx c = ctx;
    ctx.rt.spawn_after(*wait, [c, room, id = state.id] { flush_sync(c, room, id); });
    return;
  }
  party_send(ctx, room, sync_of(*ctx.st, state));
}

void emit_party_update(AppState& st, const std::string& room, const PartyState* state) {
  if (state && state->is_host && state->playing) {
    PartyState live = *state;
    live_party_position(st, live);
    st.wiring.emit(kPartyUpdate, party_update_json(room, &live));
    return;
  }
  st.wiring.emit(kPartyUpdate, party_update_json(room, state));
}

std::string current_slsk_username(AppState& st) {
  auto cfg = st.config.lock();
  return cfg->soulseek.username.value_or("");
}

namespace {

// The chat intake's hand-over runs the handler on the runtime, one message at a time in the order they
// arrived; a flood beyond kPending waiting texts is dropped rather than queued without end.
class Intake {
 public:
  static constexpr size_t kPending = 1024;

  void push(const std::weak_ptr<AppState>& weak, const PartyRuntime& rt, std::string room, std::string sender,
            std::string text) {
    {
      std::lock_guard lk(mu_);
      if (q_.size() >= kPending) return;
      q_.emplace_back(std::move(room), std::move(sender), std::move(text));
      if (running_) return;
      running_ = true;
    }
    rt.spawn([this, self = self_.lock(), weak, rt] { drain(weak, rt); });
  }
  std::weak_ptr<Intake> self_;

 private:
  void drain(const std::weak_ptr<AppState>& weak, const PartyRuntime& rt) {
    for (;;) {
      std::tuple<std::string, std::string, std::string> m;
      {
        std::lock_guard lk(mu_);
        if (q_.empty()) {
          running_ = false;
          return;
        }
        m = std::move(q_.front());
        q_.pop_front();
      }
      if (auto st = weak.lock())
        handle_party_message(PartyCtx{st, rt}, std::get<0>(m), std::get<1>(m), std::get<2>(m));
    }
  }
  std::mutex mu_;
  std::deque<std::tuple<std::string, std::string, std::string>> q_;
  bool running_ = false;
};

}  // namespace

void install_party_hooks(const PartyCtx& ctx) {
  // The hooks live in the state; they hold it weakly so that it can still be dropped.
  std::weak_ptr<AppState> weak = ctx.st;
  PartyRuntime rt = ctx.rt;
  auto intake = std::make_shared<Intake>();
  intake->self_ = intake;
  ctx.st->wiring.parties_message.set(
      [weak, rt, intake](std::string room, std::string sender, std::string text) {
        intake->push(weak, rt, std::move(room), std::move(sender), std::move(text));
      });
  ctx.st->wiring.party_position.set([weak, rt](std::string room, std::string party_id, double secs) {
    rt.spawn([weak, rt, room = std::move(room), party_id = std::move(party_id), secs] {
      if (auto st = weak.lock()) party_send_position(PartyCtx{st, rt}, room, party_id, secs);
    });
  });
  ctx.st->wiring.party_queue_ended.set([weak, rt] {
    rt.spawn([weak, rt] {
      if (auto st = weak.lock()) party_host_queue_ended(PartyCtx{st, rt});
    });
  });
  ctx.st->wiring.party_track_changed.set([weak, rt](int64_t track_id) {
    rt.spawn([weak, rt, track_id] {
      if (auto st = weak.lock()) party_host_track_changed(PartyCtx{st, rt}, track_id);
    });
  });
}

void install_party_hooks(shell::App& app, const std::shared_ptr<AppState>& st) {
  install_party_hooks(party_ctx(app, st));
}

}  // namespace tb::app
