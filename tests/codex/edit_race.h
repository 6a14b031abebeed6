// Another program editing a file in place while the agent's write of it is
// on its way, round after round: the write is held on the save's queue just
// after it read the file, and the edit comes at a moment spread over the
// rest of the write once it goes on. Each round tells whether the write
// answered the conflict (the file then holds the edit), took the name
// before the edit (which then lies in the new file), or lost the edit.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "errors/app_error.h"
#include "runtime/keyed_locks.h"
#include "support/in_place_editor.h"

namespace qv::test {

struct EditRaceTally {
  int conflicts = 0;
  int after = 0;
  int lost = 0;
  std::chrono::microseconds write_takes{0};
};

// `rounds` rounds on `target`, whose bytes `reset` puts in place as root;
// `write` is the agent's write of `content` (throwing its AppError);
// `editor_as` the editing account, whose edits put the times back in every
// other round when `hides`.
inline EditRaceTally race_edits(KeyedLocks& saves, const std::filesystem::path& target, int rounds,
                                std::pair<uid_t, gid_t> editor_as, bool hides,
                                const std::function<void(const std::string&)>& reset,
                                const std::function<void(const std::string& content)>& write,
                                const std::string& label) {
  constexpr std::size_t kSize = 64;
  const auto padded = [](std::string text, char fill) {
    text.resize(kSize, fill);
    return text;
  };
  // One write, with the file made anew first; `edit`, when given, comes at
  // that delay after the write goes on from its read.
  const auto write_once = [&](int round, std::optional<std::chrono::microseconds> edit, InPlaceEditor* editor,
                              bool hide) {
    reset(padded(fmt::format("base {:04} ", round), '.'));
    std::optional<KeyedLocks::Held> hold(saves.lock(target.string()));
    auto pending = std::async(std::launch::async, [&] {
      try {
        write(padded(fmt::format("agent {:04} ", round), 'a'));
        return std::optional<AppError>();
      } catch (const AppError& error) {
        return std::optional<AppError>(error);
      }
    });
    const auto asked = std::chrono::steady_clock::now();
    while (saves.waiting(target.string()) != 1 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(10)) {
      std::this_thread::yield();
    }
    EXPECT_EQ(saves.waiting(target.string()), 1u) << label << ": the write did not queue";
    const auto released = std::chrono::steady_clock::now();
    if (edit) editor->edit_at(released + *edit, fmt::format("E{:06}!", round), hide);
    hold.reset();
    std::optional<AppError> failed = pending.get();
    return std::make_pair(std::move(failed), std::chrono::steady_clock::now() - released);
  };
  EditRaceTally tally;
  // How long a write takes once it goes on from its read, unraced.
  std::vector<std::chrono::steady_clock::duration> took;
  for (int i = 0; i < 7; ++i) {
    auto [failed, duration] = write_once(-1 - i, std::nullopt, nullptr, false);
    EXPECT_FALSE(failed) << label << ": " << failed->message;
    if (failed) return tally;
    took.push_back(duration);
  }
  std::sort(took.begin(), took.end());
  tally.write_takes = std::chrono::duration_cast<std::chrono::microseconds>(took[took.size() / 2]);
  const std::int64_t spread = tally.write_takes.count() * 5 / 4;
  std::mt19937 random(20240611);
  InPlaceEditor editor;
  EXPECT_TRUE(editor.start(target, editor_as)) << label;
  for (int round = 0; round < rounds; ++round) {
    const bool hide = hides && round % 2 == 0;
    const std::chrono::microseconds delay(std::uniform_int_distribution<std::int64_t>(0, spread)(random));
    auto [failed, duration] = write_once(round, delay, &editor, hide);
    if (!editor.wait_edited(std::chrono::seconds(10))) {
      ADD_FAILURE() << label << ": no edit in round " << round;
      break;
    }
    const std::string token = fmt::format("E{:06}!", round);
    const std::string base = padded(fmt::format("base {:04} ", round), '.');
    const std::string agent = padded(fmt::format("agent {:04} ", round), 'a');
    std::ifstream in(target, std::ios::binary);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    if (failed) {
      ++tally.conflicts;
      EXPECT_EQ(failed->kind, AppErrorKind::FileChanged) << label << ", round " << round << ": " << failed->message;
      EXPECT_EQ(now, token + base.substr(token.size())) << label << ", round " << round;
    } else if (now == token + agent.substr(token.size())) {
      ++tally.after;
    } else {
      ++tally.lost;
      EXPECT_EQ(now, token + agent.substr(token.size()))
          << label << ", round " << round << (hide ? " (times put back)" : "") << ": the edit was lost";
    }
  }
  EXPECT_TRUE(editor.stop()) << label;
  return tally;
}

}  // namespace qv::test
