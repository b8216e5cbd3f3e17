// Quick-look PNG of a region: viridis colours, fill cells transparent,
// north up, and a colour bar labelled with the value range.
#ifndef BRINDLEWICK_TOOLS_QUICKLOOK_H
#define BRINDLEWICK_TOOLS_QUICKLOOK_H

#include <cstddef>
#include <string>

struct QuickLook {
  const double *data;  // rows x cols values, row after row
  size_t rows, cols;
  bool north_first;  // row 0 is the northernmost row
  double fill;       // cells equal to this (or NaN) are transparent
};

// Colour of t in [0, 1] on the viridis scale, as r, g, b.
void viridis(double t, unsigned char rgb[3]);

// Writes the image; returns an empty text or the reason it failed.
std::string write_quicklook_png(const std::string &path, const QuickLook &q);

#endif
