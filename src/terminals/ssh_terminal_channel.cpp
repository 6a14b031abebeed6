#include "terminals/ssh_terminal_channel.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <utility>
#include <variant>

#include "errors/app_error.h"
#include "errors/error_mapping.h"
#include "json/decode.h"
#include "json/json.h"
#include "performance/performance.h"
#include "place/handle.h"
#include "runtime/oneshot.h"
#include "ssh/records.h"
#include "ssh/session_registry.h"
#include "terminals/ssh_terminal_output.h"
#include "text/utf8.h"
#include "text/uuid.h"
#include "workspace_trust/lease.h"
#include "workspace_trust/store.h"
#include "runtime/named_thread.h"
#include "runtime/deadline.h"

namespace qv {
namespace {


// Channel messages read ahead of the pump before the reader waits; the SSH
// library's own inbox and flow-control window hold back the rest.
constexpr std::size_t kReadAheadLimit = 64;

struct PumpSetup {
  TerminalEventSink emit;
  SshTerminalOutputContext texts;
  std::shared_ptr<SshChannel> channel;
  std::shared_ptr<Channel<TerminalControl>> controls;
  std::shared_ptr<SshSessionRegistry> registry;
  std::shared_ptr<OneShot<std::monostate>::Future> ready;
  std::shared_ptr<std::atomic<bool>> closed_reported;

  // A pump that ends, however it ends, refuses the controls sent afterwards,
  // and what was sent but never read goes with it.
  ~PumpSetup() { close_controls(); }
  void close_controls() {
    if (!controls) return;
    controls->close();
    while (controls->try_recv()) {
    }
  }
};

// What the two readers hand to the pump, each source in its own order.
struct PumpInbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<TerminalControl> controls;
  std::deque<std::optional<ChannelMessage>> output;  // none: the channel's messages have ended
  bool stopping = false;
};

void read_channel(SshChannel& channel, PumpInbox& inbox, const CancellationToken& stop) {
  while (true) {
    {
      std::unique_lock lock(inbox.mutex);
      inbox.changed.wait(lock, [&] { return inbox.stopping || inbox.output.size() < kReadAheadLimit; });
      if (inbox.stopping) return;
    }
    std::optional<ChannelMessage> message;
    try {
      message = channel.recv(kNoDeadline, &stop);
    } catch (const SshCanceled&) {
      return;
    } catch (...) {
      message.reset();
    }
    const bool ended = !message;
    std::lock_guard lock(inbox.mutex);
    inbox.output.push_back(std::move(message));
    inbox.changed.notify_all();
    if (ended) return;
  }
}

void read_controls(Channel<TerminalControl>& controls, PumpInbox& inbox) {
  while (true) {
    std::optional<TerminalControl> message = controls.recv();
    std::lock_guard lock(inbox.mutex);
    // No message: the queue was closed, which only the pump's stop does.
    if (inbox.stopping || !message) return;
    inbox.controls.push_back(std::move(*message));
    inbox.changed.notify_all();
  }
}

// Runs the two readers while it lives; stopping them closes the control
// queue, so that later input and resizes are refused.
class PumpReaders {
 public:
  PumpReaders(PumpSetup& setup, PumpInbox& inbox) : setup_(setup), inbox_(inbox) {
    reader_ = NamedThread("terminal-reader", [this] { read_channel(*setup_.channel, inbox_, reader_stop_); });
    controls_ = NamedThread("terminal-input", [this] { read_controls(*setup_.controls, inbox_); });
  }
  ~PumpReaders() { stop(); }
  PumpReaders(const PumpReaders&) = delete;
  PumpReaders& operator=(const PumpReaders&) = delete;

  void stop() {
    if (stopped_) return;
    stopped_ = true;
    {
      std::lock_guard lock(inbox_.mutex);
      inbox_.stopping = true;
      inbox_.changed.notify_all();
    }
    reader_stop_.cancel();
    setup_.controls->close();
    reader_.join();
    controls_.join();
    setup_.close_controls();
  }

 private:
  PumpSetup& setup_;
  PumpInbox& inbox_;
  CancellationToken reader_stop_;
  NamedThread reader_;
  NamedThread controls_;
  bool stopped_ = false;
};

void remove_record(SshSessionRegistry& registry, const std::string& session_id, const std::string& channel_id) {
  // The record goes out of the map under the lock and is dropped after it.
  std::optional<SshTerminalChannel> removed = registry.sessions->write([&](auto& entries) {
    std::optional<SshTerminalChannel> taken;
    const auto session = entries.find(session_id);
    if (session == entries.end()) return taken;
    const auto channel = session->second.channels.find(channel_id);
    if (channel == session->second.channels.end()) return taken;
    taken.emplace(std::move(channel->second));
    session->second.channels.erase(channel);
    return taken;
  });
}

void pump_ssh_terminal_channel(PumpSetup& setup, const CancellationToken& abort) {
  // Nothing is read before the UI is ready; a signal that can never come
  // (the open failed after spawning) ends the pump silently.
  while (!setup.ready->wait_for(std::chrono::milliseconds(20))) {
    if (abort.is_cancelled() || setup.ready->sender_dropped()) return;
  }
  if (abort.is_cancelled()) return;

  const auto interval = kSshTerminalFlushInterval.get();
  PumpInbox inbox;
  CancelRegistration wake_on_abort = abort.on_cancel([&inbox] {
    std::lock_guard lock(inbox.mutex);
    inbox.changed.notify_all();
  });
  PumpReaders readers(setup, inbox);

  std::string pending;
  // The start of a character whose remaining bytes have not arrived yet.
  std::string split_character;
  std::string carry;
  auto last_flush = std::chrono::steady_clock::now() - interval;
  const auto flush = [&] {
    if (pending.empty()) return;
    text::hold_back_incomplete_utf8(pending, split_character);
    emit_ssh_terminal_output(pending, carry, setup.emit, setup.texts);
  };

  std::minstd_rand random(std::random_device{}());
  bool deliver_rest = true;
  bool running = true;
  while (running) {
    std::optional<TerminalControl> control;
    std::optional<std::optional<ChannelMessage>> output;
    bool timer = false;
    {
      std::unique_lock lock(inbox.mutex);
      const auto has_work = [&] { return abort.is_cancelled() || !inbox.controls.empty() || !inbox.output.empty(); };
      if (pending.empty()) {
        inbox.changed.wait(lock, has_work);
      } else if (!inbox.changed.wait_until(lock, deadline_after(interval), has_work)) {
        timer = true;
      }
      if (abort.is_cancelled()) return;
      if (!timer) {
        // Either source may go first, so that neither starves the other.
        const bool control_first = (random() & 1U) != 0;
        if (!inbox.controls.empty() && (control_first || inbox.output.empty())) {
          control.emplace(std::move(inbox.controls.front()));
          inbox.controls.pop_front();
        } else {
          output.emplace(std::move(inbox.output.front()));
          inbox.output.pop_front();
          inbox.changed.notify_all();
        }
      }
    }

    if (timer) {
      flush();
      continue;
    }

    if (control) {
      try {
        switch (control->kind) {
          case TerminalControl::Kind::Input:
            try {
              setup.channel->write(control->bytes, kNoDeadline, &abort);
            } catch (const SshCanceled&) {
              throw;
            } catch (...) {
              // The channel is gone: what it still held back is dropped.
              deliver_rest = false;
              running = false;
            }
            break;
          case TerminalControl::Kind::Resize:
            try {
              setup.channel->request_window_change(control->cols, control->rows, kNoDeadline, &abort);
            } catch (const SshCanceled&) {
              throw;
            } catch (...) {
            }
            break;
          case TerminalControl::Kind::Close:
            setup.channel->send_eof();
            flush();
            running = false;
            break;
        }
      } catch (const SshCanceled&) {
        return;
      }
      continue;
    }

    const std::optional<ChannelMessage>& message = *output;
    if (!message) {
      flush();
      break;
    }
    switch (message->kind) {
      case ChannelMessage::Kind::Data:
      case ChannelMessage::Kind::ExtendedData: {
        pending += message->bytes;
        const auto now = std::chrono::steady_clock::now();
        if (pending.size() >= kSshTerminalLargeBatch) {
          flush();
          last_flush = now;
        } else if (pending.size() <= kSshTerminalSmallBatch && now >= last_flush && now - last_flush >= interval) {
          flush();
          last_flush = now;
        }
        break;
      }
      case ChannelMessage::Kind::Eof:
      case ChannelMessage::Kind::Close:
        flush();
        running = false;
        break;
      case ChannelMessage::Kind::ExitStatus:
      case ChannelMessage::Kind::ExitSignal:
        // The shell has ended, but output it wrote last may still be on its
        // way: the channel's own end finishes the terminal.
        break;
    }
  }

  if (deliver_rest) {
    pending.insert(0, split_character);
    emit_ssh_terminal_output(pending, carry, setup.emit, setup.texts);
    flush_ssh_terminal_carry(carry, setup.emit, setup.texts);
  }
  readers.stop();
  setup.channel->close();
  remove_record(*setup.registry, setup.texts.session_id, setup.texts.channel_id);
  if (abort.is_cancelled() || setup.closed_reported->exchange(true)) return;
  try {
    setup.emit(setup.texts.owner_window, kSshChannelClosedEvent,
               json::encode(SshChannelClosedEvent{setup.texts.session_id, setup.texts.channel_id}));
  } catch (...) {
    // A window that is gone receives nothing.
  }
}

std::string channel_workspace_key(SshSessionRegistry& registry, const std::string& session_id,
                                  const std::string& channel_id) {
  return registry.sessions->read([&](const auto& entries) {
    const auto session = entries.find(session_id);
    if (session == entries.end()) throw not_found_error("sessão");
    const auto channel = session->second.channels.find(channel_id);
    if (channel == session->second.channels.end()) throw not_found_error("aba de terminal");
    return channel->second.workspace_key;
  });
}

// Ownership, the channel, then its workspace's live lease.
void check_terminal_channel(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label,
                            const std::string& session_id, const std::string& channel_id) {
  require_window_session(registry, session_id, window_label);
  const std::string workspace_key = channel_workspace_key(registry, session_id, channel_id);
  if (!find_workspace_lease(trust, workspace_key)) throw workspace_untrusted_error();
}

void queue_control(SshSessionRegistry& registry, const std::string& session_id, const std::string& channel_id,
                   TerminalControl message) {
  registry.sessions->read([&](const auto& entries) {
    const auto session = entries.find(session_id);
    if (session == entries.end()) throw not_found_error("sessão");
    const auto channel = session->second.channels.find(channel_id);
    if (channel == session->second.channels.end()) throw not_found_error("aba de terminal");
    if (!send_terminal_control(channel->second.control_queue, std::move(message))) {
      throw connection_interrupted_error();
    }
  });
}

std::uint64_t whole_ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace

std::string open_ssh_terminal_channel(const std::shared_ptr<SshSessionRegistry>& registry, WorkspaceTrustStore& trust,
                                      TerminalEventSink emit, const std::string& window_label,
                                      const std::string& session_id, const std::string& workspace_path) {
  require_window_session(*registry, session_id, window_label);
  const WorkspaceTrustLease lease = require_place_trust(trust, Place::ssh_session(session_id, workspace_path));
  const auto start = std::chrono::steady_clock::now();

  struct Session {
    std::string owner_window;
    std::string profile_id;
    std::shared_ptr<SshConnection> client;
  };
  const std::optional<Session> session = registry->sessions->read([&](const auto& entries) {
    std::optional<Session> found;
    const auto it = entries.find(session_id);
    if (it != entries.end()) found = Session{it->second.owner_window, it->second.profile_id, it->second.client};
    return found;
  });
  if (!session || !session->client) throw not_found_error("sessão");

  std::shared_ptr<SshChannel> channel;
  try {
    channel = std::make_shared<SshChannel>(session->client->open_session_channel());
    // Neither request waits for the server: a refusal ends the channel, and
    // the pump reports that end.
    channel->request_pty("xterm-256color", 80, 24, false);
    channel->request_shell(false);
  } catch (const SshError& failure) {
    throw app_error_from_ssh(failure.failure());
  }

  const std::string marker_token = text::new_uuid_v4();
  try {
    channel->write(build_workspace_marker_script(lease.identity.canonical_path, marker_token));
  } catch (...) {
    // The terminal still works without its workspace script.
  }

  const std::string channel_id = text::new_uuid_v4();
  auto controls = std::make_shared<Channel<TerminalControl>>(kTerminalControlsUnbounded);
  auto [ready_signal, ready] = OneShot<std::monostate>::make();
  auto setup = std::make_shared<PumpSetup>();
  setup->emit = std::move(emit);
  setup->texts = SshTerminalOutputContext{session->owner_window, session_id, channel_id, session->profile_id,
                                          marker_token};
  setup->channel = std::move(channel);
  setup->controls = controls;
  setup->registry = registry;
  setup->ready = std::make_shared<OneShot<std::monostate>::Future>(std::move(ready));
  setup->closed_reported = std::make_shared<std::atomic<bool>>(false);

  SshTerminalChannel record;
  record.ready_signal.emplace(std::move(ready_signal));
  record.workspace_key = lease.workspace_id;
  record.control_queue = std::move(controls);
  record.closed_reported = setup->closed_reported;
  record.pump_task =
      TaskHandle::spawn("ssh-task", [setup](const CancellationToken& abort) { pump_ssh_terminal_channel(*setup, abort); });
  setup.reset();

  const bool inserted = registry->sessions->write([&](auto& entries) {
    const auto it = entries.find(session_id);
    if (it == entries.end()) return false;
    it->second.channels.insert_or_assign(channel_id, std::move(record));
    registry->performance->record("ssh.channel.open", whole_ms_since(start), 0, 1, 3);
    return true;
  });
  // Without its record the ready signal is dropped, and the pump ends unseen.
  if (!inserted) throw not_found_error("sessão");

  try {
    check_workspace_trust(trust, lease);
  } catch (...) {
    std::optional<SshTerminalChannel> removed = registry->sessions->write([&](auto& entries) {
      std::optional<SshTerminalChannel> taken;
      const auto it = entries.find(session_id);
      if (it == entries.end()) return taken;
      const auto channel_it = it->second.channels.find(channel_id);
      if (channel_it == it->second.channels.end()) return taken;
      taken.emplace(std::move(channel_it->second));
      it->second.channels.erase(channel_it);
      return taken;
    });
    if (removed) stop_terminal_channel(std::move(*removed));
    throw;
  }
  return channel_id;
}

void ssh_terminal_channel_ready(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label, const std::string& session_id,
                                const std::string& channel_id) {
  check_terminal_channel(registry, trust, window_label, session_id, channel_id);
  registry.sessions->write([&](auto& entries) {
    const auto session = entries.find(session_id);
    if (session == entries.end()) throw not_found_error("sessão");
    const auto channel = session->second.channels.find(channel_id);
    if (channel == session->second.channels.end()) throw not_found_error("canal de terminal");
    std::optional<OneShot<std::monostate>::Promise> signal = std::move(channel->second.ready_signal);
    channel->second.ready_signal.reset();
    if (signal) signal->set(std::monostate{});
  });
}

void ssh_terminal_resize(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label, const std::string& session_id,
                         const std::string& channel_id, std::uint32_t cols, std::uint32_t rows) {
  check_terminal_channel(registry, trust, window_label, session_id, channel_id);
  queue_control(registry, session_id, channel_id, TerminalControl::resize(cols, rows));
}

void ssh_terminal_input(SshSessionRegistry& registry, WorkspaceTrustStore& trust, const std::string& window_label, const std::string& session_id,
                        const std::string& channel_id, std::string data) {
  check_terminal_channel(registry, trust, window_label, session_id, channel_id);
  queue_control(registry, session_id, channel_id, TerminalControl::input(std::move(data)));
}

void close_ssh_terminal_channel(SshSessionRegistry& registry, const std::string& window_label,
                                const std::string& session_id, const std::string& channel_id) {
  require_window_session(registry, session_id, window_label);
  std::optional<SshTerminalChannel> removed = registry.sessions->write([&](auto& entries) {
    const auto session = entries.find(session_id);
    if (session == entries.end()) throw not_found_error("sessão");
    std::optional<SshTerminalChannel> taken;
    const auto channel = session->second.channels.find(channel_id);
    if (channel == session->second.channels.end()) return taken;
    taken.emplace(std::move(channel->second));
    session->second.channels.erase(channel);
    return taken;
  });
  if (removed) stop_terminal_channel(std::move(*removed));
}

}  // namespace qv
