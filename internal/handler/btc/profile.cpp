// The BTC profile: what the shared miner session says to a BTC device, its
// canned job and how the job's time is written. kCoins (coins.h) makes the
// BTC HandleMaker from it.
#include "internal/handler/coins.h"

namespace varnel::handler::btc {

Profile NewProfile() {
  Profile p{
      .coin = "btc",
      .logReceived = true,
      .subscribeReply =
          R"({"id":%d,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})",
      .afterAuthorize = R"({"id":%d,"method":"mining.set_difficulty","params":[65536]})",
      .ntime = NtimeEncoding::kNumber,
  };
  // Coinbase: version 1, one input with a null previous output, a 95-byte
  // script of which the first 86 bytes are here (height 869000, time stamp,
  // "/varnel.lan/", a merged-mining commitment and 21 further bytes); the
  // device's 1-byte extranonce1 and 8-byte extranonce2 complete it. Part 2
  // holds the sequence, a pay-to-public-key-hash output, two data-carrier
  // outputs (the second the witness commitment) and the lock time.
  SetJob(p,
         StratumJob{
             .notifyId = "null",
             .jobId = "0rDEdw5zENkSLr17A-<J{sw=jz)()08<g--Jx(^G)fr4W",
             .prevHash = "d20963342721d8a6cf28b139480229f5b8404bda5596a481a4480656b37e07d0",
             .part1 = "01000000010000000000000000000000000000000000000000000000000000000000000000"
                      "ffffffff5f0388420d04407b4b672f7661726e656c2e6c616e2ffabe6d6d9d3e4ec4f0a9"
                      "2e0ace94349b4dc3c4f32931348b1d94c4568398de381bbac49b01000000000000007bf1"
                      "0db949119200a65d2b98bdbb8806d7378e1253",
             .part2 = "ffffffff03205fa012000000001976a914d7a2e1d939995846960afff7995480a68db857c4"
                      "88ac0000000000000000266a247dd5a1537f2c1887751154ed37dd0a83f4d2a8201ac23a11"
                      "0dd16c7fd33c7c50a719e4a70000000000000000266a24aa21a9edfe8a1040d5b1c8ee5d21"
                      "8514c00949b23a908b033ec905a735e08f9ca7931c6000000000",
             .branch = {"417c1854410125b7875e200c42dd04a0a90986d1c35f691cbe4345b116a47cfc",
                        "7b27f9398993bc6206e1d36fd9e552840c9aa2eeb12cf9e1cb7789507cbdfa20",
                        "b5b7eeed655c03d0fd296630625705ee9c34d42b1f862e2f1e9d4b362d40333d",
                        "7c1ec8191c5e40c30e9a5d71f988161e8414fa1bbac706d1c49b9d1466a69224",
                        "04ef18c2efb44a4408bd4e05c3576ac85fb5a72baaad19c1e1b695e033fa5fc0",
                        "b5ce32f57cd80b77f6d0bb14b90af936bbc376e67e788bb0bd625339cfedcd58",
                        "a91917025811e44ae1ab87a48f6088a68e3783762c1bd41e75fcacbb1dc0c8e4",
                        "45cb9dedc079a2d691f0ddc1f9d47c1011eb51ec20049fc62bba1090490977f3",
                        "1a2a11aa5241df3b8ad603130d44e8e38096818fded8340b08da0b0fd337cedf",
                        "8edb45a6f4c3b80be3e24e28da0d86bd4ec0970af40a58e092aa02c70faaf3cd",
                        "40f1234e391bfc9a16687a5b9cb2abb202eb0216c95c8ec08f19d1f901bfccad"},
             .version = "20000000",
             .nbits = "1725fd03",
             .cleanJobs = true,
         });
  return p;
}

}  // namespace varnel::handler::btc
