#include "service/drivers/payout_nonces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bridge {
namespace {

constexpr std::string_view kRelease = "0x00000000000000000000000000000000000000Ee";

Swap Holding(std::string id, uint64_t nonce, SwapStatus status = SwapStatus::kCompleted,
             std::string network = "BASE_SEPOLIA") {
  Swap s;
  s.ID = std::move(id);
  s.Status = status;
  s.DestinationNetwork = std::move(network);
  s.ReleaseWalletID = "rel-wallet";
  s.ReleaseAddress = std::string(kRelease);
  s.DestNonce = nonce;
  return s;
}

const std::string kKey = PayoutSenderKey("BASE_SEPOLIA", kRelease);

TEST(PayoutSenderKeyTest, NetworkAndSenderInAnyLetterCase) {
  EXPECT_EQ(PayoutSenderKey("BASE_SEPOLIA", "0xABcd"), PayoutSenderKey("BASE_SEPOLIA", "0xabCD"));
  EXPECT_NE(PayoutSenderKey("BASE_SEPOLIA", "0xab"), PayoutSenderKey("ETHEREUM_SEPOLIA", "0xab"));
  EXPECT_EQ(PayoutSenderKey(Holding("swap_a", 1)), kKey);
  Swap no_sender;
  no_sender.DestinationNetwork = "BASE_SEPOLIA";
  EXPECT_EQ(PayoutSenderKey(no_sender), "");
}

// The lowest free nonce jumps over runs of held ones, whatever order they were added in, and
// counts neither refunded payouts nor other senders' or networks'.
TEST(PayoutNonceBookTest, FirstUnheldSkipsRunsOfHeldNonces) {
  PayoutNonceBook book;
  book.Rebuild({Holding("swap_a", 3), Holding("swap_b", 5), Holding("swap_c", 4),
                Holding("swap_d", 8), Holding("swap_e", 9, SwapStatus::kRefunded),
                Holding("swap_f", 6, SwapStatus::kBridgeTransferPending, "ETHEREUM_SEPOLIA")},
               1);
  EXPECT_TRUE(book.Fresh(1));
  EXPECT_FALSE(book.Fresh(2));
  struct Case {
    uint64_t from, want;
  } cases[] = {{0, 0}, {3, 6}, {4, 6}, {6, 6}, {7, 7}, {8, 9}, {9, 9}, {100, 100}};
  for (const Case& c : cases) EXPECT_EQ(book.FirstUnheld(kKey, c.from), c.want) << c.from;
  EXPECT_EQ(book.FirstUnheld(PayoutSenderKey("OTHER", kRelease), 3), 3u);
  EXPECT_EQ(book.Released(kKey, 9), (std::vector<std::string>{"swap_e"}));
  EXPECT_TRUE(book.Released(kKey, 8).empty());

  // New holdings join the runs on both sides.
  book.Hold(kKey, 6, "swap_g");
  EXPECT_EQ(book.FirstUnheld(kKey, 3), 7u);
  book.Hold(kKey, 7, "swap_h");
  EXPECT_EQ(book.FirstUnheld(kKey, 3), 9u);
  book.Hold(kKey, 9, "swap_e");  // the refunded payout is live again
  EXPECT_TRUE(book.Released(kKey, 9).empty());
  EXPECT_EQ(book.FirstUnheld(kKey, 3), 10u);
}

// A swap holds one nonce: holding another frees the first (unless someone else holds it too),
// and a swap's own nonce is not held "by another".
TEST(PayoutNonceBookTest, HoldingMovesASwapsNonce) {
  PayoutNonceBook book;
  book.Rebuild({Holding("swap_a", 3), Holding("swap_b", 4), Holding("swap_dup", 4)}, 1);
  EXPECT_TRUE(book.HeldByOther(kKey, 3, "swap_b"));
  EXPECT_FALSE(book.HeldByOther(kKey, 3, "swap_a"));
  EXPECT_TRUE(book.HeldByOther(kKey, 4, "swap_b"));  // swap_dup holds it as well

  book.Hold(kKey, 10, "swap_a");
  EXPECT_FALSE(book.HeldByOther(kKey, 3, "swap_z"));
  EXPECT_EQ(book.FirstUnheld(kKey, 3), 3u);
  EXPECT_EQ(book.FirstUnheld(kKey, 4), 5u);
  book.Hold(kKey, 11, "swap_b");
  EXPECT_EQ(book.FirstUnheld(kKey, 4), 5u);  // swap_dup still holds 4
  book.Hold(kKey, 12, "swap_dup");
  EXPECT_EQ(book.FirstUnheld(kKey, 4), 4u);
  EXPECT_EQ(book.FirstUnheld(kKey, 10), 13u);

  book.Rebuild({}, 2);
  EXPECT_EQ(book.FirstUnheld(kKey, 10), 10u);
}

}  // namespace
}  // namespace bridge
