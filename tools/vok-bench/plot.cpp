// --plot: an SVG chart written by hand, one panel per kernel family and one
// bar per row: the row's achieved GB/s, with ticks at the bandwidth of the
// probe timed alongside and at the roofline's (bytes / roofline time, lower
// than the probe where the row is compute-bound).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "bench.h"

namespace vokbench {
namespace {

// Turns benchmark rows into a standalone SVG file. write_plot gathers the families in order of
// first appearance, adds up the height of the picture, then walks down the page with one running
// y, giving each family a title and a scale of its own. The height sum and the walk spend the same
// constants, so a spacing changed in one must change in the other. Family, row and reference names
// pass through xml, which escapes one character at a time, so the ampersand of an entity it has
// just written is not escaped again.
std::string xml(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '<') o += "&lt;";
    else if (c == '>') o += "&gt;";
    else if (c == '&') o += "&amp;";
    else if (c == '"') o += "&quot;";
    else o += c;
  }
  return o;
}

}  // namespace

bool write_plot(const std::string& path, const std::vector<Row>& rows, Context& ctx) {
  std::vector<std::string> families;
  for (const Row& r : rows)
    if (std::find(families.begin(), families.end(), r.family) == families.end()) families.push_back(r.family);
  const int width = 1100, label_w = 380, bar_w = width - label_w - 40, row_h = 18, title_h = 34;
  int height = 40;
  for (const std::string& f : families)
    height += title_h + row_h * static_cast<int>(std::count_if(rows.begin(), rows.end(),
                                                               [&](const Row& r) { return r.family == f; })) + 16;
  FILE* out = std::fopen(path.c_str(), "w");
  if (out == nullptr) return false;
  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" font-family=\"sans-serif\" "
               "font-size=\"12\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
               width, height);
  std::fprintf(out,
               "<text x=\"10\" y=\"20\" font-size=\"14\">vok-bench: achieved GB/s (bar), read probe alongside "
               "(black tick), roofline (red tick)</text>\n");
  int y = 40;
  for (const std::string& f : families) {
    double scale_max = 0;
    for (const Row& r : rows)
      if (r.family == f) scale_max = std::max({scale_max, r.gbs(), r.ref_bw / 1e9});
    scale_max = scale_max > 0 ? scale_max * 1.05 : 1;
    std::fprintf(out, "<text x=\"10\" y=\"%d\" font-size=\"14\" font-weight=\"bold\">%s</text>\n", y + 20,
                 xml(f).c_str());
    std::fprintf(out, "<text x=\"%d\" y=\"%d\" fill=\"#555\">0 .. %.1f GB/s</text>\n", label_w, y + 20, scale_max);
    y += title_h;
    for (const Row& r : rows) {
      if (r.family != f) continue;
      const double roof_s = r.roofline_s(ctx.fma_rate(r.threads));
      const double roof_gbs = roof_s > 0 ? r.bytes / roof_s / 1e9 : 0;
      auto x_of = [&](double gbs) { return label_w + static_cast<int>(bar_w * std::min(gbs / scale_max, 1.0)); };
      std::fprintf(out, "<text x=\"10\" y=\"%d\">%s, %" PRIu64 " thr</text>\n", y + 13, xml(r.name).c_str(),
                   r.threads);
      std::fprintf(out, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", label_w, y + 3,
                   x_of(r.gbs()) - label_w, row_h - 6, r.identical == 0 ? "#d62728" : "#4c78a8");
      std::fprintf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"black\" stroke-width=\"2\"/>\n",
                   x_of(r.ref_bw / 1e9), y, x_of(r.ref_bw / 1e9), y + row_h);
      if (roof_gbs > 0 && roof_gbs < r.ref_bw / 1e9 * 0.999)
        std::fprintf(out, "<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"#d62728\" stroke-width=\"2\"/>\n",
                     x_of(roof_gbs), y, x_of(roof_gbs), y + row_h);
      if (!r.baseline)
        std::fprintf(out, "<text x=\"%d\" y=\"%d\" fill=\"#333\">%.1f GB/s, %.0f%% of roofline</text>\n",
                     std::min(x_of(r.gbs()) + 6, width - 200), y + 13, r.gbs(), 100.0 * r.roof_fraction(ctx.fma_rate(r.threads)));
      else
        std::fprintf(out, "<text x=\"%d\" y=\"%d\" fill=\"#333\">%.1f GB/s, %.2fx %s</text>\n",
                     std::min(x_of(r.gbs()) + 6, width - 200), y + 13, r.gbs(), r.gbs() * 1e9 / r.ref_bw,
                     xml(r.ref_name).c_str());
      y += row_h;
    }
    y += 16;
  }
  std::fprintf(out, "</svg>\n");
  return std::fclose(out) == 0;
}

}  // namespace vokbench
