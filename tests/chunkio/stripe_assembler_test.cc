/*
 * Tests how written cache blocks are grouped into stripes and how split work reports its
 * completion. Blocks go into a StripeAssembler by index and come back as AssembledStripes, oldest
 * first, which the tests reduce to a StripeShape for comparison. Further tests ask a stripe how
 * far its data reaches without a gap, and check that a TaskSplitter runs its callback once all
 * shares are finished.
 */
#include "chunkio/stripe_assembler.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "chunkio/task_splitter.h"

namespace {

// The defaults describe a block written in full; a smaller size or a later offset makes a partial
// one.
std::shared_ptr<DataCacheBlock> block(std::uint32_t index, std::uint32_t offset = 0,
                                      std::uint32_t size = 65536) {
  auto result = std::make_shared<DataCacheBlock>(0, index, nullptr);
  result->offsetInBlock = offset;
  result->sizeInBlock = size;
  return result;
}

// A stripe as its index and the block indexes of its slots (-1: empty).
struct StripeShape {
  std::uint32_t index;
  std::vector<int> slots;
  bool operator==(const StripeShape&) const = default;
};

// Slots hold shared pointers, which compare by address, so block indexes are compared instead.
StripeShape shapeOf(const AssembledStripe& stripe) {
  StripeShape shape{stripe.stripeIndex, {}};
  for (const auto& slot : stripe.blocks) {
    shape.slots.push_back(slot ? static_cast<int>(slot->blockIndex) : -1);
  }
  return shape;
}

// Lets a failed comparison print the shapes in readable form.
std::ostream& operator<<(std::ostream& out, const StripeShape& shape) {
  out << shape.index << ":[";
  for (int slot : shape.slots) {
    out << slot << " ";
  }
  return out << "]";
}

TEST(StripeAssembler, ClosesStripesWhenFullOnAnotherIndexOrARepeatedSlot) {
  // With three slots, block b belongs to stripe b / 3, slot b % 3. Block 1023 is alone in stripe
  // 341, because the chunk ends at 1024 blocks, and so completes it at once. Writing block 0 again
  // closes its stripe and opens a new one with the same index.
  const struct {
    const char* what;
    std::vector<std::uint32_t> blocks;
    std::vector<StripeShape> finished;  // oldest first
    bool open;                          // a stripe is still open
  } cases[] = {
      {"one full stripe", {0, 1, 2}, {{0, {0, 1, 2}}}, false},
      {"out of order", {5, 3, 4}, {{1, {3, 4, 5}}}, false},
      {"last stripe of the chunk", {1023}, {{341, {1023, -1, -1}}}, false},
      {"block written twice", {0, 1, 0}, {{0, {0, 1, -1}}}, true},
      {"another stripe", {0, 7}, {{0, {0, -1, -1}}}, true},
      {"only an open stripe", {4}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StripeAssembler assembler(3, 1024);
    for (std::uint32_t index : c.blocks) {
      assembler.addBlock(block(index));
    }
    EXPECT_EQ(assembler.hasCompleteStripe(), !c.finished.empty());
    EXPECT_EQ(assembler.hasAnyStripe(), !c.finished.empty() || c.open);
    for (const StripeShape& expected : c.finished) {
      ASSERT_TRUE(assembler.hasCompleteStripe());
      EXPECT_EQ(shapeOf(assembler.takeStripe()), expected);
    }
    EXPECT_FALSE(assembler.hasCompleteStripe());
    EXPECT_EQ(assembler.hasAnyStripe(), c.open);
  }
}

TEST(StripeAssembler, TakesTheOpenStripeLastAndStartsAfresh) {
  StripeAssembler assembler(3, 1024);
  assembler.addBlock(block(0));
  assembler.addBlock(block(1));
  assembler.addBlock(block(0));
  EXPECT_EQ(shapeOf(assembler.takeStripe()), (StripeShape{0, {0, 1, -1}}));
  // With no closed stripe left, the open one is handed out although two slots are empty.
  EXPECT_EQ(shapeOf(assembler.takeStripe()), (StripeShape{0, {0, -1, -1}}));
  EXPECT_FALSE(assembler.hasAnyStripe());
  // The count starts again with the next stripe.
  for (std::uint32_t index : {6u, 7u, 8u}) {
    assembler.addBlock(block(index));
  }
  EXPECT_TRUE(assembler.hasCompleteStripe());
}

TEST(AssembledStripe, CompletePrefixEndOfDataAndEmptiness) {
  // The data reaches 65536 + 10000 = 75536 bytes, enough for a prefix of 70000 but not 80000.
  AssembledStripe stripe{0, {block(0), block(1, 0, 10000)}};
  EXPECT_TRUE(stripe.hasCompletePrefix(70000));
  EXPECT_TRUE(stripe.hasCompletePrefix(0));
  EXPECT_FALSE(stripe.hasCompletePrefix(80000));
  // The block now starts at offset 1, so byte 0 is missing and the prefix has a gap.
  stripe.blocks[0] = block(0, 1, 65535);
  EXPECT_FALSE(stripe.hasCompletePrefix(70000));
  stripe.blocks[0] = nullptr;
  EXPECT_FALSE(stripe.hasCompletePrefix(1));

  AssembledStripe fourth{4, {block(8, 0, 100), nullptr}};
  EXPECT_EQ(fourth.dataEnd(), 8 * 65536u + 100);
  EXPECT_FALSE(fourth.isEmpty());
  // A block without bytes counts as no data, and the end falls back to the start of the stripe.
  fourth.blocks[0] = block(8, 0, 0);
  EXPECT_EQ(fourth.dataEnd(), 8 * 65536u);
  EXPECT_TRUE(fourth.isEmpty());
}

TEST(AssembledStripeDeathTest, PrefixLongerThanTheStripeIsABrokenInvariant) {
  AssembledStripe stripe{0, {block(0), block(1)}};
  // Two blocks hold 131072 bytes; that length is still allowed, one more aborts.
  EXPECT_DEATH(stripe.hasCompletePrefix(2 * 65536 + 1),
               "assertion failed: prefixLength <= blocks.size\\(\\) \\* kVyrBlockSize");
}

TEST(TaskSplitter, CompletesOnceWhenTheLastPartFinishes) {
  int completions = 0;
  {
    TaskSplitter splitter([&] { ++completions; });
    splitter.finish();
  }
  EXPECT_EQ(completions, 1);  // nothing handed out: done at its own finish

  completions = 0;
  TaskSplitter splitter([&] { ++completions; });
  TaskSplitter::Subtask first = splitter.newSubtask();
  TaskSplitter::Subtask second = splitter.newSubtask();
  // The splitter's own finish counts as one share beside the two subtasks, so the callback waits
  // for all three.
  splitter.finish();
  first.finish();
  EXPECT_EQ(completions, 0);
  second.finish();
  EXPECT_EQ(completions, 1);

  // A part never finished holds the completion back for good.
  completions = 0;
  {
    TaskSplitter held([&] { ++completions; });
    TaskSplitter::Subtask dropped = held.newSubtask();
  }
  EXPECT_EQ(completions, 0);
}

}  // namespace
