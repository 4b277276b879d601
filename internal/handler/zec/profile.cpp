// The ZEC profile: what the shared miner session says to a ZEC device, its
// canned job and how the job's time is written. kCoins (coins.h) makes the
// ZEC HandleMaker from it.
#include "internal/handler/coins.h"

namespace varnel::handler::zec {

Profile NewProfile() {
  Profile p{
      .coin = "zec",
      .logReceived = true,
      .subscribeReply = R"({"id":%d,"result":[null,"0000000090695dfb"],"error":null})",
      // A target, not a difficulty: the same message whatever the request.
      .afterAuthorize =
          R"({"id":null,"method":"mining.set_target","params":["00001fffff000000000000000000000000000000000000000000000000000000"]})",
      .ntime = NtimeEncoding::kLittleEndian,
  };
  // The Equihash job: version 4, previous-block hash, merkle root and final
  // sapling root, then the time, nbits and the clean-jobs flag.
  SetJob(p, EquihashJob{
                .jobId = "0",
                .version = "04000000",
                .prevHash = "fdc697d1e6fba405ce2ae99afc689add040eebe681104228d822a811bf7b54a2",
                .merkleRoot = "1d6ee2cc43393a69f185f6c92643ffc9bc990fd06a92bacab5e25e983b1dbad2",
                .reserved = "1cb887d0b19a08dc70eb068b8d2938ad4492039e09855743789e0b0cc2ec067b",
                .nbits = "e37d011c",
                .cleanJobs = true,
            });
  return p;
}

}  // namespace varnel::handler::zec
