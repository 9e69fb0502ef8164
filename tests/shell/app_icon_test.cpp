// The icon carried in the executable is a valid .ico with six sizes that the
// desktop libraries can read.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "shell/app_icon.h"

namespace {

TEST(AppIconTest, IsAnIcoWithSixSizesThatLoads) {
  auto ico = systray::AppIcon();
  ASSERT_GE(ico.size(), 6u);
  // Reads little-endian 16-bit values; u32 joins two of them, low half first.
  auto u16 = [&](std::size_t at) { return ico[at] | ico[at + 1] << 8; };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(u16(at)) | std::uint32_t(u16(at + 2)) << 16;
  };
  EXPECT_EQ(u16(0), 0);  // reserved
  EXPECT_EQ(u16(2), 1);  // icon, not cursor
  ASSERT_EQ(u16(4), 6);
  std::set<int> sizes;
  for (std::size_t i = 0; i < 6; ++i) {
    // Each 16-byte directory entry follows the 6-byte header, so entry 0 starts at byte 6 and
    // entry 5 at byte 86; byte 0 holds the width and byte 1 the height.
    std::size_t e = 6 + 16 * i;
    // In the .ico format a width byte of 0 stands for 256.
    int w = ico[e] ? ico[e] : 256;
    EXPECT_EQ(ico[e], ico[e + 1]) << "square";
    EXPECT_EQ(u16(e + 6), 32) << "32-bit colour with alpha";
    // Bytes 8 and 12 of an entry hold the image's byte count and offset; the sum is widened to
    // size_t before adding.
    EXPECT_LE(std::size_t(u32(e + 8)) + u32(e + 12), ico.size()) << "image inside the file";
    sizes.insert(w);
  }
  EXPECT_EQ(sizes.size(), 6u);
  EXPECT_TRUE(sizes.count(16) && sizes.count(32) && sizes.count(48));

  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("ico", nullptr);
  ASSERT_NE(loader, nullptr);
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, ico.data(), ico.size(), nullptr));
  EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader);
  ASSERT_NE(image, nullptr);
  // The decoded image is expected to be the largest size listed.
  EXPECT_EQ(gdk_pixbuf_get_width(image), *sizes.rbegin());
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  g_object_unref(loader);
}

}  // namespace
