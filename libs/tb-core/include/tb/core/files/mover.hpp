// The one file mover of the program: every move of a user's audio file (the organiser and its undo, the
// track and album renames, the move of downloads into the library and the automatic organising of
// finished downloads) goes through move_file, so none of them can overwrite a file.
//
// A move is a rename that refuses an existing target. Across file systems the file is copied into a new
// partial file beside the target (created exclusively), flushed, given the source's mode and times,
// renamed into place without replacing, and only then is the source removed. A copy that fails leaves
// nothing at the target. Paths are texts as stored in the library; any thread, no locks.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tb/base/result.hpp"

namespace tb::files {

// Whether anything (file, folder, link, even a dangling one) is at `path`.
bool path_exists(const std::string& path) noexcept;

// Creates the folder that is to hold `target` with every missing folder above it.
// Fails with "create {}: {}" (the folder, the system error text).
Status create_parent_folders(const std::string& target);

// Moves `from` to `to`; never replaces anything at `to`.
// Fails with "copy {} -> {}: {} (rename failed: {})" (the copy's and the rename's system error texts)
// when neither the rename nor the copy worked, or "remove {}: {}" when the source could not be removed
// after the copy (the copy is then taken away again, so the file stays once, at `from`).
Status move_file(const std::string& from, const std::string& to);

// A moved file whose row could not follow (`updated`) and which could not go back either (`back`): the
// answer joins the two outermost texts, "{updated}; the file stays at {to}: {back}", and the chain below
// it keeps both failures' causes for the log (the move back's whole chain over the row update's).
Error row_and_move_back_failed(Error updated, const Error& back, const std::string& to);

// The copy path of move_file on its own, as it runs when the rename fails across file systems;
// `rename_error` is the rename's error text for the message. Callable on one file system too (tests).
// `before_place`, when given, runs after the copy is flushed and before it is renamed into place: the
// moment another writer could take the target.
Status move_file_by_copy(const std::string& from, const std::string& to, const std::string& rename_error,
                         const std::function<void()>& before_place = {});

// The name prefix of the partial files a copy writes in the target's folder before the rename into
// place (a random suffix follows). A copy cut short by a crash leaves one behind;
// remove_partial_copies takes them away.
std::string partial_prefix(const std::string& to);
// Removes every partial file of a copy to `to`; answers how many it removed.
size_t remove_partial_copies(const std::string& to) noexcept;

// Whether two files hold the same bytes (false when either cannot be read).
bool same_content(const std::string& a, const std::string& b);

}  // namespace tb::files
