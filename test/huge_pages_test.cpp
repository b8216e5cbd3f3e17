// Huge pages are asked for only while the kernel's free lists hold enough
// 2 MiB blocks: the count read from the kernel's listing of them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "internal.h"
#include "tempdir.h"

namespace {

TEST(HugePages, FreeBlocksOfOrderNineAndUpAreCountedInTwoMebibyteBlocks) {
  bwtest::TempDir dir;
  const std::string path = dir.path() + "/buddyinfo";
  std::FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  // Orders 0..10; order 9 is one 2 MiB block, order 10 two.
  std::fputs(
      "Node 0, zone      DMA      0      0      0      0      0      0      0      0      1      1 "
      "     3 \n"
      "Node 0, zone    DMA32    402    262    267    297    223    142     99     71     57     51 "
      "   685 \n"
      "Node 0, zone   Normal  12914  10236  12225  13667  10723   8811   6418   4106   2017   1341 "
      "  2340 \n",
      f);
  std::fclose(f);
  EXPECT_EQ(bw::free_huge_blocks(path.c_str()), (1 + 3 * 2) + (51 + 685 * 2) + (1341 + 2340 * 2));
  EXPECT_EQ(bw::free_huge_blocks((dir.path() + "/none").c_str()), 0u);
}

TEST(HugePages, AdviceLeavesTheBufferAsItIs) {
  std::vector<unsigned char> b(size_t{9} << 20, 7);
  bw::advise_huge_pages(b.data(), b.size());
  bw::advise_huge_pages(b.data(), 4096);
  bw::advise_huge_pages(nullptr, b.size());
  for (size_t i = 0; i < b.size(); i += 4096) ASSERT_EQ(b[i], 7);
}

}  // namespace
