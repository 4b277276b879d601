// The LTC profile: what the shared miner session says to a LTC device, its
// canned job and how the job's time is written. kCoins (coins.h) makes the
// LTC HandleMaker from it.
#include "internal/handler/coins.h"

namespace varnel::handler::ltc {

Profile NewProfile() {
  Profile p{
      .coin = "ltc",
      .logReceived = false,
      .subscribeReply =
          R"({"id":%d,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null})",
      .afterAuthorize = R"({"id":%d,"method":"mining.set_difficulty","params":[262144]})",
      .ntime = NtimeEncoding::kNumber,
  };
  // Coinbase: version 2, one input with a null previous output, a 66-byte
  // script of which the first 54 bytes are here (height 2790000, time stamp,
  // "/" and a merged-mining commitment); the device's 4-byte extranonce1 and
  // 8-byte extranonce2 complete it. Part 2 holds the sequence, a
  // pay-to-public-key-hash output, the witness commitment and the lock time.
  SetJob(p,
         StratumJob{
             .notifyId = "112",
             .jobId = "0",
             .prevHash = "9e6fa748d327a4afe9a0441aa39c02394179aa33396ade37c59bdbe201248e0b",
             .part1 = "02000000010000000000000000000000000000000000000000000000000000000000000000"
                      "ffffffff420370922a04407b4b672ffabe6d6d4e9682d6da109a02744e254ab2714fea1d"
                      "6f6fe638ee8a0930f94e3d5002a2fc0100000000000000",
             .part2 = "ffffffff0240be4025000000001976a9141a01403cb104d7ce86ce358542ca9c25d6b51d94"
                      "88ac0000000000000000266a24aa21a9ed5042b273c53d5e12cf3632696a5f595c6d90ef32"
                      "8f63b5d9bd7618f91b02d17e00000000",
             .branch = {"59a44c2f22cf5d0ad90242831408c9a8fc1de59865353fe3d84d80d3926eca0c",
                        "48aeb7d0681efff7aba0822835fcda2368f173d128be0b387c8e5cf64a3815b5",
                        "09f61051f7442af2c987a6416a42922e7a195a9a1084c624ef582e367ec95202",
                        "b1eba77e775ab6da48a330f3c8b45f49fb7b48f8504d201164ba80daf9744935"},
             .version = "20000000",
             .nbits = "1a016b5e",
             .cleanJobs = true,
         });
  return p;
}

}  // namespace varnel::handler::ltc
