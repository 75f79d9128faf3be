// Sharded training across processes: three shard workers (drivers/
// shard_worker.cpp) train disjoint node sets for three rounds, a
// coordinator here reduces their rounds into the next shared file, one
// worker is killed mid-round and resumed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "graph_st/io/transformer_records.hpp"
#include "graph_st/transformer/files.hpp"
#include "graph_st/transformer/shard.hpp"
#include "graph_st/transformer/shard_rounds.hpp"
#include "fit_test_util.hpp"

// posix_spawn is passed this environment, so the worker runs with the test's environment.
extern char** environ;

namespace ostrel::graph_st {
namespace {

namespace fs = std::filesystem;

// Starts the worker with standard error on `err_fd`.
pid_t start_worker(const std::vector<std::string>& args, int err_fd) {
  // argv[0] is the path in OSTREL_GRAPH_SHARD_WORKER. posix_spawn does not search PATH, so that
  // path is used as given.
  std::vector<std::string> all{OSTREL_GRAPH_SHARD_WORKER};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers point into all, which outlives the spawn call below.
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard error is redirected; standard output stays with the test process.
  posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  // On failure -1 is returned, which exit_code_of maps to -1, so the worker counts as failed.
  return rc == 0 ? pid : -1;
}

int exit_code_of(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  // A signal death maps to 128 plus the signal number, so SIGKILL gives 137, which the kill test
  // expects.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string log_of(const std::string& dir, int worker) { return dir + "/w" + std::to_string(worker) + ".log"; }

// Runs the workers at once; true when all ended well (their logs are shown otherwise).
bool run_workers(const std::string& dir, const std::vector<int>& workers, int round) {
  std::vector<pid_t> pids;
  for (int w : workers) {
    // Each round truncates the worker's log. The parent closes its copy of the descriptor once the
    // child has it.
    const int fd = ::open(log_of(dir, w).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pids.push_back(start_worker({dir, std::to_string(w), std::to_string(round)}, fd));
    ::close(fd);
  }
  bool ok = true;
  // Every worker is reaped before the result is returned, so no child is left running, even when
  // an earlier one failed.
  for (std::size_t k = 0; k < pids.size(); ++k)
    if (exit_code_of(pids[k]) != 0) {
      ok = false;
      ADD_FAILURE() << "worker " << workers[k] << " round " << round << ":\n" << fit_testing::read_all(log_of(dir, workers[k]));
    }
  return ok;
}

// Reads the pipe until the worker reports READY (false after a minute).
bool wait_until_ready(int fd) {
  std::string seen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
    if (seen.find("READY\n") != std::string::npos) return true;
  }
  return false;
}

std::string worker_file(const std::string& dir, int w, const char* ext) {
  return dir + "/w" + std::to_string(w) + "." + ext;
}

TEST(ShardRoundWorkers, ThreeShardsThreeRoundsWithAKilledWorker) {
  const std::string dir = fit_testing::scratch_dir("shard_workers");
  const std::string ref = dir + "_uninterrupted";
  // In each round the workers train, and the test then reduces their three round files into
  // shared.json for the next round.
  for (int round = 1; round <= 3; ++round) {
    std::vector<int> workers{0, 1, 2};
    if (round == 3) {
      // The same round of worker 1 twice: whole in a copy, and killed at its
      // third checkpoint then resumed here.
      fs::remove_all(ref);
      // Snapshots the directory as it stands before round 3, so worker 1 can run that round once,
      // uninterrupted, in the copy.
      fs::copy(dir, ref, fs::copy_options::recursive);
      ASSERT_TRUE(run_workers(ref, {1}, 3));
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      // Standard error goes to the pipe so the test can see when the worker reports READY.
      const pid_t pid = start_worker({dir, "1", "3", "3"}, fds[1]);
      ::close(fds[1]);
      const bool ready = wait_until_ready(fds[0]);
      ::kill(pid, SIGKILL);
      EXPECT_EQ(exit_code_of(pid), 128 + SIGKILL);
      ::close(fds[0]);
      ASSERT_TRUE(ready);
      auto ck = parse_lsttn_checkpoint_text(fit_testing::read_all(worker_file(dir, 1, "r3.ckpt")));
      ASSERT_TRUE(ck);
      // The killed round left an incomplete checkpoint recording three completed supervised
      // batches.
      EXPECT_EQ(ck->supervised_batches_completed, 3u);
      EXPECT_FALSE(ck->complete);
      ASSERT_TRUE(run_workers(dir, {1}, 3));
      // Resuming from the checkpoint must produce output byte for byte the same as the
      // uninterrupted run in the copy.
      EXPECT_EQ(fit_testing::read_all(worker_file(dir, 1, "round")), fit_testing::read_all(worker_file(ref, 1, "round")));
      for (const char* ext : {"local", "shared", "manifest"})
        EXPECT_EQ(fit_testing::read_all(worker_file(dir, 1, ext)), fit_testing::read_all(worker_file(ref, 1, ext)))
            << ext;
      // Worker 1 has finished round 3, so only workers 0 and 2 run it below.
      workers = {0, 2};
    }
    ASSERT_TRUE(run_workers(dir, workers, round));

    std::vector<std::string> texts;
    for (int w = 0; w < 3; ++w) texts.push_back(fit_testing::read_all(worker_file(dir, w, "round")));
    std::uint64_t base = 0;
    // Round 1 starts with no shared file, so its base is 0. Later rounds must record the hash of
    // the shared.json bytes written at the end of the previous round.
    if (round > 1) base = shard_content_hash(*common::read_file(dir + "/shared.json"));
    for (const std::string& t : texts) EXPECT_EQ(parse_lsttn_round_text(t)->base_shared_hash, base);
    const std::vector<std::string_view> in_order{texts[0], texts[1], texts[2]};
    const std::vector<std::string_view> rotated{texts[2], texts[0], texts[1]};
    const std::vector<std::string_view> swapped{texts[1], texts[0], texts[2]};
    auto reduced = reduce_shard_rounds(in_order, base);
    ASSERT_TRUE(reduced) << reduced.error().display();
    EXPECT_EQ(*reduce_shard_rounds(rotated, base), *reduced);
    // Three input orders must give identical bytes, so which worker finishes first cannot change
    // the shared file.
    EXPECT_EQ(*reduce_shard_rounds(swapped, base), *reduced);
    ASSERT_TRUE(write_file_atomically(dir + "/shared.json", *reduced));
  }

  // Every worker's last pair verifies; one flipped byte breaks the pair but
  // not the plain shard load.
  for (int w = 0; w < 3; ++w) {
    auto pair = load_shard_pair(worker_file(dir, w, "local"), worker_file(dir, w, "shared"),
                                worker_file(dir, w, "manifest"));
    ASSERT_TRUE(pair) << pair.error().display();
    // Worker w owns w + 2 nodes, so the three node sets hold 2, 3 and 4 nodes.
    EXPECT_EQ(pair->node_ids.size(), 2u + static_cast<std::size_t>(w));
  }
  std::string local = fit_testing::read_all(worker_file(dir, 0, "local"));
  const std::size_t at = local.find("\"frequency\":\"weekly\"");
  ASSERT_NE(at, std::string::npos);
  // Offset 13 from the match is the w of weekly, since "\"frequency\":\"" is 13 characters. The
  // value becomes Weekly.
  local[at + 13] = 'W';
  std::ofstream(worker_file(dir, 0, "local"), std::ios::binary | std::ios::trunc) << local;
  auto refused = load_shard_pair(worker_file(dir, 0, "local"), worker_file(dir, 0, "shared"),
                                 worker_file(dir, 0, "manifest"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "invalid graph temporal frame: LSTTN shard pair is incomplete or does not match its commit manifest");
  auto loaded = load_shard(worker_file(dir, 0, "local"), worker_file(dir, 0, "shared"));
  ASSERT_TRUE(loaded) << loaded.error().display();
  // The plain load does not check the manifest, so it reads the edited value as given.
  EXPECT_EQ(loaded->frequency, "Weekly");
  // The uninterrupted copy is removed; the scratch directory itself is left in place.
  fs::remove_all(ref);
}

}  // namespace
}  // namespace ostrel::graph_st
