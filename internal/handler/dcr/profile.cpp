// The DCR profile: what the shared miner session says to a DCR device, its
// canned job and how the job's time is written. kCoins (coins.h) makes the
// DCR HandleMaker from it.
#include "internal/handler/coins.h"

namespace varnel::handler::dcr {

Profile NewProfile() {
  Profile p{
      .coin = "dcr",
      .logReceived = true,
      .subscribeReply =
          R"({"id":%d,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null})",
      .afterAuthorize = R"({"id":%d,"method":"mining.set_difficulty","params":[16384]})",
      .ntime = NtimeEncoding::kNumber,
  };
  // Header part 1: the Decred header fields after the previous-block hash,
  // little-endian: merkle root, stake root, vote bits 1, final state,
  // voters 5, fresh stake 3, revocations 0, pool size 40960, bits (nbits with
  // its bytes reversed), stake difficulty, height 912000, size 14500, time
  // stamp and a zero nonce. The device's extranonces start the extra data;
  // part 2 is the stake version 6.
  SetJob(p, StratumJob{
                .notifyId = "null",
                .jobId = "00",
                .prevHash = "9902a8c8f4d8bdff85f3c727787023b62571ec428e4cdcf6682f1039466ccb8a",
                .part1 = "d18bb4e25ba6ad494202ff9943277915b0da3c874abea217e57cbec2e886a918ff1c1cd5"
                         "ddf17197a9f22ddf5ee521317397ba0dcefa76046ae07b8556b8faa20100d03a0ccc3d11"
                         "0500030000a00000fe6522180092b2e30400000080ea0d00a4380000407b4b6700000000",
                .part2 = "06000000",
                .branch = {},
                .version = "06000000",
                .nbits = "182265fe",
                .cleanJobs = false,
            });
  return p;
}

}  // namespace varnel::handler::dcr
