// The file mover on real files: a rename that never replaces, the copy path (forced on one file system
// and for real from a tmpfs), a target that appears while the copy runs, and the folder creation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support.hpp"
#include "tb/core/files/mover.hpp"

namespace tb::files::test {
namespace {

std::string file_count_text(const std::string& folder) {
  std::string names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names += e.path().filename().string() + ";";
  return names;
}

TEST(MoveFile, RenamesAndNeverReplacesAnExistingTarget) {
  TempDir d;
  write_file(d / "a.flac", "AAAA");
  ASSERT_TRUE(move_file(d / "a.flac", d / "b.flac").ok());
  EXPECT_FALSE(exists(d / "a.flac"));
  EXPECT_EQ(read_file(d / "b.flac"), "AAAA");

  // The target appears after the caller's check: the move refuses and both files keep their bytes.
  write_file(d / "c.flac", "CCCC");
  auto st = move_file(d / "c.flac", d / "b.flac");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "copy " + (d / "c.flac") + " -> " + (d / "b.flac") +
                ": File exists (os error 17) (rename failed: File exists (os error 17))");
  EXPECT_EQ(read_file(d / "b.flac"), "AAAA");
  EXPECT_EQ(read_file(d / "c.flac"), "CCCC");

  // A missing source fails with the system's text for both tries.
  st = move_file(d / "gone.flac", d / "x.flac");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "copy " + (d / "gone.flac") + " -> " + (d / "x.flac") +
                                      ": No such file or directory (os error 2) (rename failed: No such file "
                                      "or directory (os error 2))");
}

// The copy keeps bytes, mode and modification time, removes the source and leaves no partial file.
void expect_copied(const std::string& from, const std::string& to, const std::string& bytes, mode_t mode,
                   time_t mtime) {
  EXPECT_FALSE(exists(from));
  EXPECT_EQ(read_file(to), bytes);
  struct stat st;
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, mode);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime);
  EXPECT_EQ(file_count_text(std::filesystem::path(to).parent_path().string()),
            std::filesystem::path(to).filename().string() + ";");
}

std::string big_bytes() {
  std::string bytes(3 << 20, '\0');  // more than one copy buffer
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  return bytes;
}

void prepare_source(const std::string& from, const std::string& bytes, mode_t mode, time_t mtime) {
  write_file(from, bytes);
  ASSERT_EQ(::chmod(from.c_str(), mode), 0);
  const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
}

TEST(MoveFile, TheCopyPathKeepsBytesModeAndTimes) {
  TempDir d;
  const std::string bytes = big_bytes();
  prepare_source(d / "src/a.flac", bytes, 0640, 1600000000);
  std::filesystem::create_directories(d / "dst");
  ASSERT_TRUE(move_file_by_copy(d / "src/a.flac", d / "dst/a.flac", "forced").ok());
  expect_copied(d / "src/a.flac", d / "dst/a.flac", bytes, 0640, 1600000000);
}

TEST(MoveFile, AcrossFileSystemsFromTmpfs) {
  struct stat shm, here;
  TempDir disk;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(disk.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm; the copy path is covered by the forced test";
  TempDir tmpfs("/dev/shm");
  const std::string bytes = big_bytes();
  prepare_source(tmpfs / "a.flac", bytes, 0604, 1500000000);
  ASSERT_TRUE(create_parent_folders(disk / "Band/Album/a.flac").ok());
  ASSERT_TRUE(move_file(tmpfs / "a.flac", disk / "Band/Album/a.flac").ok());
  expect_copied(tmpfs / "a.flac", disk / "Band/Album/a.flac", bytes, 0604, 1500000000);

  // And back, onto an existing file: refused, nothing left behind on either side.
  write_file(tmpfs / "b.flac", "other");
  auto st = move_file(disk / "Band/Album/a.flac", tmpfs / "b.flac");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(read_file(tmpfs / "b.flac"), "other");
  EXPECT_EQ(read_file(disk / "Band/Album/a.flac"), bytes);
  EXPECT_EQ(file_count_text(tmpfs.path()), "b.flac;");
}

TEST(MoveFile, ATargetThatAppearsDuringTheCopyIsNeverReplaced) {
  TempDir d;
  write_file(d / "a.flac", "source bytes");
  auto st =
      move_file_by_copy(d / "a.flac", d / "b.flac", "forced", [&] { write_file(d / "b.flac", "racer"); });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "copy " + (d / "a.flac") + " -> " + (d / "b.flac") +
                                      ": File exists (os error 17) (rename failed: forced)");
  EXPECT_EQ(read_file(d / "b.flac"), "racer");
  EXPECT_EQ(read_file(d / "a.flac"), "source bytes");
  EXPECT_EQ(file_count_text(d.path()).size(), std::string("a.flac;b.flac;").size())
      << "a partial file stayed";
}

TEST(MoveFile, AFailedCopyLeavesNothingAtTheTarget) {
  TempDir d;
  std::filesystem::create_directories(d / "folder");
  std::filesystem::create_directories(d / "dst");
  // Only regular files are copied.
  auto st = move_file_by_copy(d / "folder", d / "dst/folder", "forced");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "copy " + (d / "folder") + " -> " + (d / "dst/folder") +
                                      ": Is a directory (os error 21) (rename failed: forced)");
  EXPECT_TRUE(std::filesystem::is_empty(d / "dst"));

  // A leftover partial file of a copy cut short is found and removed.
  write_file(d / "dst/" + partial_prefix(d / "dst/x.flac") + "Ab12Cd", "half");
  write_file(d / "dst/keep.flac", "keep");
  EXPECT_EQ(remove_partial_copies(d / "dst/x.flac"), 1u);
  EXPECT_EQ(file_count_text(d / "dst"), "keep.flac;");
}

TEST(MoveFile, ParentFoldersAreCreatedOrTheFailureNamed) {
  TempDir d;
  ASSERT_TRUE(create_parent_folders(d / "a/b/c/file.flac").ok());
  EXPECT_TRUE(std::filesystem::is_directory(d / "a/b/c"));
  ASSERT_TRUE(create_parent_folders(d / "a/b/c/file.flac").ok()) << "existing folders are fine";
  write_file(d / "plain", "x");
  auto st = create_parent_folders(d / "plain/sub/file.flac");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "create " + (d / "plain/sub") + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace tb::files::test
