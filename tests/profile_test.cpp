// The four coin profiles on the shared session: their texts, notify jobs,
// time encodings and logging, end to end over loopback; and the layout of
// each canned job, parsed field by field as a device would.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/handler/coins.h"
#include "internal/handler/session.h"
#include "test_support.h"

namespace varnel::handler {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

constexpr int64_t kFixedTime = 1562655005;

// One row of expected wire text per coin. Replies are held without their line feed, which the
// tests append, while notifyBytes counts it, since ReadLine returns the line feed too.
struct Coin {
  const char* name;
  const Profile& (*profile)();
  const char* subscribe7;  // the subscribe reply for id 7
  const char* after8;      // what follows the authorize reply for id 8
  const char* subscribe0;  // the subscribe reply for id 0
  const char* afterAuth;   // what follows the authorize reply for id "auth"
  const char* notifyStart;
  const char* ntime;  // of kFixedTime
  size_t notifyBytes;
  bool logsReceived;
};

// The first three coins follow the authorize reply with a difficulty, zec with a target. Its ntime
// is the same clock value with the bytes reversed: 5d24391d becomes 1d39245d.
const Coin kCoins[] = {
    {"btc", ProfileOf<btc::NewProfile>,
     R"({"id":7,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})",
     R"({"id":8,"method":"mining.set_difficulty","params":[65536]})",
     R"({"id":0,"result":[[["mining.set_difficulty","00"],["mining.notify","00"]],"00",8],"error":null})",
     R"({"id":"auth","method":"mining.set_difficulty","params":[65536]})",
     R"({"id":null,"method":"mining.notify","params":[)", "5d24391d", 1476, true},
    {"ltc", ProfileOf<ltc::NewProfile>,
     R"({"id":7,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null})",
     R"({"id":8,"method":"mining.set_difficulty","params":[262144]})",
     R"({"id":0,"result":[[["mining.set_difficulty","e5865713"],["mining.notify","e5865713"]],"e5865713",8],"error":null})",
     R"({"id":"auth","method":"mining.set_difficulty","params":[262144]})",
     R"({"id":112,"method":"mining.notify","params":["0",)", "5d24391d", 804, false},
    {"dcr", ProfileOf<dcr::NewProfile>,
     R"({"id":7,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null})",
     R"({"id":8,"method":"mining.set_difficulty","params":[16384]})",
     R"({"id":0,"result":[[["mining.set_difficulty","8c09abc6"],["mining.notify","8c09abc6"]],"8c09abc6",8],"error":null})",
     R"({"id":"auth","method":"mining.set_difficulty","params":[16384]})",
     R"({"id":null,"method":"mining.notify","params":["00",)", "5d24391d", 392, true},
    {"zec", ProfileOf<zec::NewProfile>,
     R"({"id":7,"result":[null,"0000000090695dfb"],"error":null})",
     R"({"id":null,"method":"mining.set_target","params":["00001fffff000000000000000000000000000000000000000000000000000000"]})",
     R"({"id":0,"result":[null,"0000000090695dfb"],"error":null})",
     R"({"id":null,"method":"mining.set_target","params":["00001fffff000000000000000000000000000000000000000000000000000000"]})",
     R"({"id":null,"method":"mining.notify","params":["0","04000000",)", "1d39245d", 291, true},
};

void PrintTo(const Coin& coin, std::ostream* os) { *os << coin.name; }

class CoinSessionTest : public ::testing::TestWithParam<Coin> {};

// Replies are read in the order the requests went out, so the first 300 ms tick must come after
// them; a job sent earlier would be read in place of a reply.
TEST_P(CoinSessionTest, ServesADeviceEndToEnd) {
  const Coin& coin = GetParam();
  testing::LogCapture log;
  testing::ServerHarness harness(
      2, MakeHandleMaker(coin.profile(), SessionClock{300ms, [] { return kFixedTime; }}));
  testing::Client device(harness.port());
  device.Send("{\"id\":7,\"method\":\"mining.subscribe\",\"params\":[\"miner/1.0\"]}\n");
  EXPECT_EQ(device.ReadLine(), std::string(coin.subscribe7) + "\n");
  device.Send("{\"id\":8,\"method\":\"mining.authorize\",\"params\":[\"user.rig\",\"pw\"]}\n");
  EXPECT_EQ(device.ReadLine(), "{\"id\":8,\"result\":true,\"error\":null}\n");
  EXPECT_EQ(device.ReadLine(), std::string(coin.after8) + "\n");
  device.Send("{\"id\":9,\"method\":\"mining.submit\",\"params\":[\"user.rig\",\"0\"]}\n");
  EXPECT_EQ(device.ReadLine(), "{\"id\":9,\"error\":null,\"result\":true}\n");
  // The malformed line gets no reply and does not end the session: the next line the device reads
  // is the job.
  device.Send("{not json\n");

  auto job = device.ReadLine();
  ASSERT_TRUE(job);
  EXPECT_EQ(job->size(), coin.notifyBytes);
  EXPECT_EQ(job->rfind(coin.notifyStart, 0), 0u) << *job;
  json::value parsed = json::parse(*job);
  const json::array& params = parsed.at("params").as_array();
  // Zec's notify has eight parameters with ntime at index 5; the other coins have nine with it at
  // index 7.
  size_t ntimeAt = std::string_view(coin.name) == "zec" ? 5 : 7;
  EXPECT_EQ(params.at(ntimeAt).as_string(), coin.ntime);

  // The device may hold the job before the session has logged the send, so this waits. The counts
  // below concern earlier requests and can be read directly.
  EXPECT_TRUE(log.WaitFor("tick send notify"));
  EXPECT_EQ(log.Count("decode request: "), 1);
  // Ltc does not log the lines it receives, so both counts are 0 there, yet the decode error above
  // is expected for every coin.
  EXPECT_EQ(log.Count("mining.subscribe"), coin.logsReceived ? 1 : 0);
  EXPECT_EQ(log.Count("{not json"), coin.logsReceived ? 1 : 0);
}

// BFGMiner numbers its authorize with a text and waits for the reply that
// carries it back; it sends these two lines, spaces and all, on every coin.
TEST_P(CoinSessionTest, BfgminerGetsItsTextIdBack) {
  const Coin& coin = GetParam();
  testing::LogCapture log;
  testing::ServerHarness harness(
      2, MakeHandleMaker(coin.profile(), SessionClock{1h, [] { return kFixedTime; }}));
  testing::Client device(harness.port());
  // Both requests go out in a single send, so the session has to split the input at line feeds.
  device.Send(
      "{\"id\": 0, \"method\": \"mining.subscribe\", \"params\": [\"bfgminer/5.5.0-unknown\"]}\n"
      "{\"id\": \"auth\", \"method\": \"mining.authorize\", \"params\": [\"w\", \"x\"]}\n");
  EXPECT_EQ(device.ReadLine(), std::string(coin.subscribe0) + "\n");
  EXPECT_EQ(device.ReadLine(), "{\"id\":\"auth\",\"result\":true,\"error\":null}\n");
  EXPECT_EQ(device.ReadLine(), std::string(coin.afterAuth) + "\n");
  // The password x must appear in the log as ***, with the spacing around it as the device sent
  // it.
  EXPECT_EQ(log.Count(R"("params": ["w", "***"]})"), coin.logsReceived ? 1 : 0);
  EXPECT_EQ(log.Count("decode request"), 0);
}

INSTANTIATE_TEST_SUITE_P(AllCoins, CoinSessionTest, ::testing::ValuesIn(kCoins),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NtimeTest, EncodesTheLow32BitsOfTheClock) {
  struct Case {
    int64_t seconds;
    NtimeEncoding encoding;
    const char* text;
  };
  // kNumber drops leading zeros, so 255 is ff, while kLittleEndian keeps all four bytes, lowest
  // first: ff000000. The value 0x100000001 loses its bit 32 and gives 1. 0xfedcba98 has its top
  // bit set and must not be treated as negative.
  const Case cases[] = {
      {1562655005, NtimeEncoding::kNumber, "5d24391d"},
      {1562655005, NtimeEncoding::kLittleEndian, "1d39245d"},
      {255, NtimeEncoding::kNumber, "ff"},
      {255, NtimeEncoding::kLittleEndian, "ff000000"},
      {0x1'0000'0001, NtimeEncoding::kNumber, "1"},
      {0xfedcba98, NtimeEncoding::kNumber, "fedcba98"},
      {0xfedcba98, NtimeEncoding::kLittleEndian, "98badcfe"},
  };
  for (const Case& c : cases) EXPECT_EQ(NtimeText(c.seconds, c.encoding), c.text) << c.seconds;
}

// The canned job's parameters, as a device reads them from a notify.
json::array JobParams(const Profile& p) {
  // The profile holds the notify line in two pieces split at ntime; eight digits between them
  // complete the JSON string.
  json::value v = json::parse(p.notifyBeforeNtime + "00000000" + p.notifyAfterNtime);
  return v.at("params").as_array();
}

std::string Hex(const json::value& v) { return std::string(v.as_string()); }

// Accepts lowercase hex alone. An odd last digit fails the check and is then left out, since the
// loop needs two digits for a byte; 1d39 gives the bytes 0x1d, 0x39.
std::vector<uint8_t> Bytes(const std::string& hex) {
  EXPECT_EQ(hex.size() % 2, 0u);
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << hex;
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A reader over a serialised transaction or header.
struct Cursor {
  const std::vector<uint8_t>& b;
  size_t at = 0;
  // Reads n bytes, lowest first, with n at most 8 for the shift to stay in range: 05 01 gives
  // 0x0105. Past the end the check fails, missing bytes count as zero and the position still moves
  // on.
  uint64_t Le(size_t n) {
    EXPECT_LE(at + n, b.size());
    uint64_t v = 0;
    for (size_t i = 0; i < n && at + i < b.size(); ++i) v |= uint64_t{b[at + i]} << (8 * i);
    at += n;
    return v;
  }
  // Bitcoin's variable-length integer: a first byte below 0xfd is the value, otherwise it selects
  // a 2, 4 or 8 byte number, so fd 00 01 is 256.
  uint64_t VarInt() {
    uint64_t first = Le(1);
    if (first < 0xfd) return first;
    return Le(first == 0xfd ? 2 : first == 0xfe ? 4 : 8);
  }
  // Both ends are clamped to the buffer, so an overrun fails the check and returns a shorter
  // vector instead of reading out of bounds.
  std::vector<uint8_t> Take(size_t n) {
    EXPECT_LE(at + n, b.size());
    std::vector<uint8_t> out(b.begin() + static_cast<long>(std::min(at, b.size())),
                             b.begin() + static_cast<long>(std::min(at + n, b.size())));
    at += n;
    return out;
  }
};

struct Output {
  uint64_t value;
  std::vector<uint8_t> script;
};

struct Coinbase {
  uint32_t version;
  std::vector<uint8_t> script;
  std::vector<Output> outputs;
};

// Parses part 1 + extranonces + part 2 as one whole legacy transaction.
Coinbase ParseCoinbase(const std::string& whole) {
  std::vector<uint8_t> bytes = Bytes(whole);
  Cursor c{bytes};
  Coinbase tx;
  tx.version = static_cast<uint32_t>(c.Le(4));
  EXPECT_EQ(c.VarInt(), 1u);
  EXPECT_EQ(c.Take(32), std::vector<uint8_t>(32, 0));  // null previous output
  EXPECT_EQ(c.Le(4), 0xffffffffu);
  // This length covers the end of part 1 and the extranonces, so parts cut at the wrong place or
  // an extranonce of another size shift the fields after it.
  tx.script = c.Take(c.VarInt());
  EXPECT_EQ(c.Le(4), 0xffffffffu);  // sequence
  uint64_t outputs = c.VarInt();
  for (uint64_t i = 0; i < outputs; ++i) {
    Output o;
    o.value = c.Le(8);
    o.script = c.Take(c.VarInt());
    tx.outputs.push_back(o);
  }
  EXPECT_EQ(c.Le(4), 0u);  // lock time
  EXPECT_EQ(c.at, bytes.size()) << "bytes left over";
  return tx;
}

// Layout: 4 marker bytes, a 32-byte hash that is not checked, then tree size 1 and nonce 0 as
// little-endian 32-bit numbers, 44 bytes in all. ASSERT_EQ returns from this helper alone, so the
// calling test carries on.
void ExpectMergedMining(const std::vector<uint8_t>& mm) {
  ASSERT_EQ(mm.size(), 44u);
  EXPECT_EQ(std::vector<uint8_t>(mm.begin(), mm.begin() + 4),
            (std::vector<uint8_t>{0xfa, 0xbe, 0x6d, 0x6d}));
  EXPECT_EQ(std::vector<uint8_t>(mm.begin() + 36, mm.end()),
            (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
}

bool IsPayToPublicKeyHash(const std::vector<uint8_t>& s) {
  return s.size() == 25 && s[0] == 0x76 && s[1] == 0xa9 && s[2] == 0x14 && s[23] == 0x88 &&
         s[24] == 0xac;
}

TEST(CannedJobTest, BtcCoinbaseIsOneWellFormedTransaction) {
  json::array p = JobParams(ProfileOf<btc::NewProfile>());
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(Hex(p[1]).size(), 64u);
  EXPECT_EQ(Hex(p[2]).size(), 256u);
  EXPECT_EQ(Hex(p[3]).size(), 274u);
  ASSERT_EQ(p[4].as_array().size(), 11u);
  for (const auto& h : p[4].as_array()) EXPECT_EQ(Bytes(Hex(h)).size(), 32u);
  // A 1-byte extranonce1 and the 8 bytes of extranonce2 that the subscribe reply announces.
  Coinbase tx = ParseCoinbase(Hex(p[2]) + "00" + "0011223344556677" + Hex(p[3]));
  EXPECT_EQ(tx.version, 1u);
  // Part 1 is 128 bytes, of which 42 precede the script: version 4, input count 1, previous output
  // 36, length 1. The other 86 plus 9 extranonce bytes make 95.
  ASSERT_EQ(tx.script.size(), 95u);
  EXPECT_EQ(tx.script[0], 3);  // height push
  EXPECT_EQ(tx.script[4], 4);  // time stamp push
  // Starts at 9, after the height push of 1 + 3 bytes and the time push of 1 + 4; the 12-byte text
  // runs up to the merged-mining block at 21.
  std::string signature(tx.script.begin() + 9, tx.script.begin() + 21);
  EXPECT_EQ(signature.front(), '/');
  EXPECT_EQ(signature.back(), '/');
  ExpectMergedMining(std::vector<uint8_t>(tx.script.begin() + 21, tx.script.begin() + 65));
  ASSERT_EQ(tx.outputs.size(), 3u);
  EXPECT_TRUE(IsPayToPublicKeyHash(tx.outputs[0].script));
  for (int i : {1, 2}) {
    EXPECT_EQ(tx.outputs[i].value, 0u);
    ASSERT_EQ(tx.outputs[i].script.size(), 38u);
    EXPECT_EQ(tx.outputs[i].script[0], 0x6a);
    EXPECT_EQ(tx.outputs[i].script[1], 0x24);
  }
  EXPECT_EQ(
      std::vector<uint8_t>(tx.outputs[2].script.begin() + 2, tx.outputs[2].script.begin() + 6),
      (std::vector<uint8_t>{0xaa, 0x21, 0xa9, 0xed}));
}

TEST(CannedJobTest, LtcCoinbaseIsOneWellFormedVersion2Transaction) {
  json::array p = JobParams(ProfileOf<ltc::NewProfile>());
  ASSERT_EQ(p.size(), 9u);
  EXPECT_EQ(Hex(p[2]).size(), 192u);
  EXPECT_EQ(Hex(p[3]).size(), 180u);
  ASSERT_EQ(p[4].as_array().size(), 4u);
  EXPECT_EQ(Hex(p[6]), "1a016b5e");
  Coinbase tx = ParseCoinbase(Hex(p[2]) + "e5865713" + "0011223344556677" + Hex(p[3]));
  EXPECT_EQ(tx.version, 2u);
  ASSERT_EQ(tx.script.size(), 66u);
  EXPECT_EQ(tx.script[0], 3);
  EXPECT_EQ(tx.script[4], 4);
  EXPECT_EQ(tx.script[9], '/');
  // Offset 10 plus 44 bytes ends at 54, exactly where part 1 ends and the extranonces begin.
  ExpectMergedMining(std::vector<uint8_t>(tx.script.begin() + 10, tx.script.begin() + 54));
  ASSERT_EQ(tx.outputs.size(), 2u);
  EXPECT_TRUE(IsPayToPublicKeyHash(tx.outputs[0].script));
  EXPECT_EQ(tx.outputs[1].value, 0u);
  ASSERT_EQ(tx.outputs[1].script.size(), 38u);
  EXPECT_EQ(std::vector<uint8_t>(tx.outputs[1].script.begin(), tx.outputs[1].script.begin() + 6),
            (std::vector<uint8_t>{0x6a, 0x24, 0xaa, 0x21, 0xa9, 0xed}));
}

TEST(CannedJobTest, DcrPartsMakeA180ByteHeader) {
  json::array p = JobParams(ProfileOf<dcr::NewProfile>());
  ASSERT_EQ(p.size(), 9u);
  // No branches: the header part already carries the finished merkle root.
  EXPECT_TRUE(p[4].as_array().empty());
  EXPECT_FALSE(p[8].as_bool());
  std::vector<uint8_t> part1 = Bytes(Hex(p[2]));
  ASSERT_EQ(part1.size(), 108u);
  Cursor c{part1};
  c.Take(32);  // merkle root
  c.Take(32);  // stake root
  c.Le(2);     // vote bits
  c.Take(6);   // final state
  c.Le(2);     // voters
  c.Le(1);     // fresh stake
  c.Le(1);     // revocations
  c.Le(4);     // pool size
  std::vector<uint8_t> bits = c.Take(4);
  std::vector<uint8_t> nbits = Bytes(Hex(p[6]));
  // The header holds nbits little-endian, the parameter highest byte first, so one is the reverse
  // of the other.
  EXPECT_EQ(bits, std::vector<uint8_t>(nbits.rbegin(), nbits.rend()));
  c.Le(8);                 // stake difficulty
  c.Le(4);                 // height
  c.Le(4);                 // size
  c.Le(4);                 // time stamp
  EXPECT_EQ(c.Le(4), 0u);  // nonce
  EXPECT_EQ(c.at, part1.size());
  // Fills 32 bytes: 4 of extranonce1, 8 of extranonce2 and 20 zero bytes.
  std::string extra =
      "8c09abc6"
      "0011223344556677" +
      std::string(40, '0');
  std::vector<uint8_t> header = Bytes(Hex(p[5]) + Hex(p[1]) + Hex(p[2]) + extra + Hex(p[3]));
  // 36 bytes from version and previous hash, 108 from part 1, 32 extra and 4 from part 2.
  EXPECT_EQ(header.size(), 180u);
  EXPECT_EQ(Hex(p[3]), "06000000");
}

TEST(CannedJobTest, ZecFieldsHaveTheirLengths) {
  json::array p = JobParams(ProfileOf<zec::NewProfile>());
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(Hex(p[0]), "0");
  EXPECT_EQ(Hex(p[1]), "04000000");
  for (int i : {2, 3, 4}) EXPECT_EQ(Bytes(Hex(p[i])).size(), 32u) << i;
  // This is nbits, with its bytes in header order like the version, where 04000000 means 4.
  EXPECT_EQ(Hex(p[6]), "e37d011c");
  EXPECT_TRUE(p[7].as_bool());
}

}  // namespace
}  // namespace varnel::handler
