#include "history/chart.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "support/png_image.h"

namespace tarvik::history {
namespace {

using testing::Rgb;
using Image = testing::PngImage;

std::function<bool(Rgb)> near(Rgb want, int tolerance) {
  return [=](Rgb p) {
    return std::abs(p.r - want.r) <= tolerance && std::abs(p.g - want.g) <= tolerance &&
           std::abs(p.b - want.b) <= tolerance;
  };
}

constexpr Rgb kBackground{0xf8, 0xf9, 0xfa};
constexpr Rgb kTotal{0x2d, 0x7d, 0xd2};
constexpr Rgb kRx{0x3c, 0xb3, 0x71};
constexpr Rgb kTx{0xff, 0xa5, 0x00};
constexpr Rgb kRed{0xe7, 0x4c, 0x3c};

std::vector<NodeSamplePoint> flat(std::size_t n, double mbps, int step_seconds = 30) {
  std::vector<NodeSamplePoint> out;
  base::Time start = base::Time::fromCivil(2025, 3, 2, 10, 0, 0);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back({start.add(std::chrono::seconds(step_seconds * static_cast<std::int64_t>(i))),
                   mbps, mbps, mbps / 2, "eth0"});
  }
  return out;
}

TEST(ChartTest, DefaultsGiveA1280By640ChartOnTheBackground) {
  // Synthetic rates that keep the lines apart, so each colour shows.
  auto series = flat(50, 10);
  for (std::size_t i = 0; i < series.size(); ++i) {
    series[i].total_mbps = 1.0 + static_cast<double>(i);
    series[i].rx_mbps = series[i].total_mbps / 2;
    series[i].tx_mbps = series[i].total_mbps / 4;
  }
  auto png = RenderNodeNetworkPNG(series, "", "", 0, -5, 0);
  ASSERT_TRUE(png) << png.error().message();
  Image img(*png);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img.width(), 1280);
  EXPECT_EQ(img.height(), 640);
  EXPECT_EQ(img.at(2, 2).r, kBackground.r);
  EXPECT_EQ(img.at(2, 2).g, kBackground.g);
  EXPECT_EQ(img.at(2, 2).b, kBackground.b);
  // All four series are drawn.
  for (Rgb colour : {kTotal, kRx, kTx, kRed})
    EXPECT_GT(img.count(0, img.height(), near(colour, 40)), 100);
}

TEST(ChartTest, ThePercentileIsARedDashedRowOnTopOfTheTotal) {
  // A flat total: the percentile line lies on it, with fill below and the
  // empty plot above.
  auto png = RenderNodeNetworkPNG(flat(40, 10), "t", "", 800, 400, 95);
  ASSERT_TRUE(png);
  Image img(*png);
  int red_row = -1, most = 0;
  for (int y = 0; y < img.height(); ++y) {
    int n = img.count(y, y + 1, near(kRed, 6));
    if (n > most) most = n, red_row = y;
  }
  ASSERT_GT(most, 200);
  int runs = 0;
  bool in_run = false;
  for (int x = 0; x < img.width(); ++x) {
    bool red = near(kRed, 6)(img.at(x, red_row));
    if (red && !in_run) ++runs;
    in_run = red;
  }
  EXPECT_GT(runs, 40) << "dashes of 6 px with gaps of 4";
  const int mid = img.width() / 2;
  Rgb above = img.at(mid, red_row - 6), below = img.at(mid, red_row + 6);
  EXPECT_TRUE(near({255, 255, 255}, 2)(above)) << above.r << "," << above.g << "," << above.b;
  EXPECT_TRUE(near({214, 230, 246}, 6)(below)) << below.r << "," << below.g << "," << below.b;
}

TEST(ChartTest, AOneSampleSpikeSurvivesReduction) {
  // 86,400 points on a plot about 1,100 columns wide; one point is 100 times
  // the rest. The axis top is 115, so the spike reaches the upper half, where
  // nothing else of the total series is drawn.
  auto series = flat(86400, 1, 1);
  series[43210].total_mbps = 100;
  auto png = RenderNodeNetworkPNG(series, "", "", 1280, 640, 95);
  ASSERT_TRUE(png);
  Image img(*png);
  EXPECT_GT(img.count(70, 300, near(kTotal, 40)), 20);

  series[43210].total_mbps = 1;
  auto flat_png = RenderNodeNetworkPNG(series, "", "", 1280, 640, 95);
  ASSERT_TRUE(flat_png);
  Image flat_img(*flat_png);
  EXPECT_EQ(flat_img.count(70, 300, near(kTotal, 40)), 0);
}

TEST(ChartTest, ShortSeriesGiveThePlaceholder) {
  for (std::size_t n : {0, 1}) {
    auto png = RenderNodeNetworkPNG(flat(n, 50), "edge-1: eth0", "P95 1.0 Mbps", 0, 0, 0);
    ASSERT_TRUE(png);
    Image img(*png);
    ASSERT_EQ(img.width(), 1280);
    for (Rgb colour : {kTotal, kRx, kTx, kRed})
      EXPECT_EQ(img.count(0, img.height(), near(colour, 30)), 0);
    // The grey message at the plot's middle row.
    EXPECT_GT(img.count(img.height() / 2 - 20, img.height() / 2 + 6, near({120, 120, 120}, 10)),
              20);
    // No subtitle: the same image as without one.
    EXPECT_EQ(*png, *RenderNodeNetworkPNG(flat(n, 50), "edge-1: eth0", "", 0, 0, 0));
  }
  auto direct = renderEmptyChart("x", 300, 200, "nothing here");
  ASSERT_TRUE(direct);
  Image img(*direct);
  EXPECT_EQ(img.width(), 300);
  EXPECT_EQ(img.height(), 200);
}

TEST(ChartTest, ZeroTimeSpanIsAnErrorWithoutBytes) {
  auto series = flat(2, 5, 0);
  auto png = RenderNodeNetworkPNG(series, "", "", 0, 0, 0);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().message(), "chart: time range is empty");
}

TEST(ChartTest, TextFromNodesCannotBreakTheChart) {
  auto png = RenderNodeNetworkPNG(flat(3, 1), "bad \xff\xfe\x1b[31m name", "sub\x07", 200, 100, 95);
  ASSERT_TRUE(png) << png.error().message();
  EXPECT_TRUE(Image(*png).ok());
  auto huge = RenderNodeNetworkPNG(flat(3, 1), "", "", 70000, 10, 95);
  EXPECT_FALSE(huge);
}

// Pixels of columns [x0, x1) and rows [y0, y1) other than the background.
int inkIn(const Image& img, int x0, int x1, int y0, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) n += near(kBackground, 0)(img.at(x, y)) ? 0 : 1;
  }
  return n;
}

TEST(ChartTest, ALongTitleIsCutToTheImage) {
  std::string title;
  for (int i = 0; i < 2000; ++i) title += "WÃ©";  // "Wé": cut between characters only
  struct Case {
    std::size_t samples;  // 0: the placeholder
    int width;
  };
  for (const Case& c : {Case{3, 1280}, Case{0, 1280}, Case{3, 300}}) {
    auto png = RenderNodeNetworkPNG(flat(c.samples, 1), title, "", c.width, 200, 95);
    ASSERT_TRUE(png) << png.error().message();
    Image img(*png);
    ASSERT_TRUE(img.ok());
    // The band above the plot: the title in the middle, nothing at either edge.
    constexpr int kBand = 55, kEdge = 30;
    EXPECT_GT(inkIn(img, kEdge, c.width - kEdge, 0, kBand), 100) << c.width;
    EXPECT_EQ(inkIn(img, 0, kEdge, 0, kBand), 0) << c.samples << " " << c.width;
    EXPECT_EQ(inkIn(img, c.width - kEdge, c.width, 0, kBand), 0) << c.samples << " " << c.width;
  }
}

// Whatever the peak, the value axis reads in one unit at a precision at
// which no two ticks read the same, and the caption names the peak drawn.
TEST(ChartTest, AxisTicksAreDistinctAtAnyScaleAndTheCaptionKeepsThePeak) {
  struct Case {
    double peak_mbps;
    std::vector<std::string> labels;  // empty: only checked to be distinct
    std::string caption_max;
  };
  const Case cases[] = {
      {5.6e-5, {"0 bps", "20 bps", "40 bps", "60 bps"}, "56.0 bps"},
      {1e-9, {}, "0.001 bps"},
      {3e-4, {"0 bps", "100 bps", "200 bps", "300 bps"}, "300.0 bps"},
      {0.25, {"0 Kbps", "100 Kbps", "200 Kbps"}, "250.0 Kbps"},
      {0.9, {"0.0 Mbps", "0.5 Mbps", "1.0 Mbps"}, "900.0 Kbps"},
      {12.34, {"0 Mbps", "5 Mbps", "10 Mbps"}, "12.3 Mbps"},
      {1500, {"0.0 Gbps", "0.5 Gbps", "1.0 Gbps", "1.5 Gbps"}, "1.50 Gbps"},
      {0, {"0.0 Mbps", "0.2 Mbps", "0.4 Mbps", "0.6 Mbps", "0.8 Mbps", "1.0 Mbps"}, "0.0 Mbps"},
  };
  for (const auto& c : cases) {
    const auto ticks = valueAxisTicks(valueAxisTop(c.peak_mbps, c.peak_mbps));
    const AxisLabels axis = valueAxisLabels(ticks);
    ASSERT_EQ(axis.labels.size(), ticks.size());
    if (!c.labels.empty()) {
      EXPECT_EQ(axis.labels, c.labels) << c.peak_mbps;
    }
    const std::set<std::string> distinct(axis.labels.begin(), axis.labels.end());
    EXPECT_EQ(distinct.size(), axis.labels.size()) << c.peak_mbps << " " << axis.labels.back();
    for (const auto& label : axis.labels) EXPECT_TRUE(label.ends_with(" " + axis.unit)) << label;
    EXPECT_EQ(formatRate(c.peak_mbps), c.caption_max);
  }
  EXPECT_EQ(chartSubtitle(2.1e-5, 5.6e-5, 1e-6), "P95 21.0 bps | max 56.0 bps | avg 1.0 bps");
  EXPECT_EQ(chartSubtitle(6.9, 7, 6), "P95 6.9 Mbps | max 7.0 Mbps | avg 6.0 Mbps");
  // The tiny node's chart draws.
  auto png = RenderNodeNetworkPNG(flat(20, 5.6e-5), "n1", chartSubtitle(5.6e-5, 5.6e-5, 5.6e-5), 0,
                                  0, 95);
  ASSERT_TRUE(png) << png.error().message();
}

TEST(ChartTest, MbpsLabelsAndAxisTop) {
  struct Case {
    double mbps;
    std::string_view text;
  };
  for (auto c : {Case{0, "0 Kbps"}, Case{0.25, "250 Kbps"}, Case{0.5, "500 Kbps"},
                 Case{1, "1.0 Mbps"}, Case{12.34, "12.3 Mbps"}, Case{999.9, "999.9 Mbps"},
                 Case{1000, "1.00 Gbps"}, Case{1500, "1.50 Gbps"}}) {
    EXPECT_EQ(formatMbps(c.mbps), c.text) << c.mbps;
  }
  EXPECT_DOUBLE_EQ(valueAxisTop(86.5, 100), 115);  // 1.15 × max beats 1.1 × 86.5
  EXPECT_DOUBLE_EQ(valueAxisTop(100, 100), 115);
  EXPECT_DOUBLE_EQ(valueAxisTop(100, 90), 110);
  EXPECT_DOUBLE_EQ(valueAxisTop(0, 0), 1);
}

}  // namespace
}  // namespace tarvik::history
