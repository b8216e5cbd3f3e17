/* The plain C program that the grid program's text records are measured
 * against: reads the whole variable into memory with one netCDF call, then
 * answers "LON LAT" lines of standard input (GMT's order) with hand-written
 * parsing and printing: each line comes back with a tab and the value (NaN
 * for no data). Nearest takes the cell holding the position; bilinear
 * blends the four surrounding cell centres (edges held, longitudes wrapped).
 * Usage: bw_text_baseline nearest|bilinear GRID [VAR]   (default VAR: z) */
#include <math.h>
#include <netcdf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Loads a regular latitude-longitude grid into one row-major float array, then answers positions
   from memory. main reads standard input in blocks; for each complete line, parse extracts two
   numbers, sample turns them into a fractional row and column and blends or picks cells through
   value_at, and print appends the result to the output buffer. load must succeed first, as it
   fills the grid_t that the look-ups only read. */
typedef struct {
  size_t rows, cols;
  double lat0, dlat, lon0, dlon; /* first centre and step */
  float fill;
  float *data;
} grid_t;

static int load(const char *path, const char *var, grid_t *g) {
  int ncid, varid, dims[2], latid, lonid;
  if (nc_open(path, NC_NOWRITE, &ncid) || nc_inq_varid(ncid, var, &varid) ||
      nc_inq_vardimid(ncid, varid, dims) || nc_inq_dimlen(ncid, dims[0], &g->rows) ||
      nc_inq_dimlen(ncid, dims[1], &g->cols) || nc_inq_varid(ncid, "lat", &latid) ||
      nc_inq_varid(ncid, "lon", &lonid))
    return 1;
  size_t last = g->rows - 1;
  double a, b;
  size_t zero = 0;
  if (nc_get_var1_double(ncid, latid, &zero, &a) || nc_get_var1_double(ncid, latid, &last, &b))
    return 1;
  /* The step comes from the first and last centres, so spacing is taken as even: 180 rows from
     -89.5 to 89.5 give 179 / 179 = 1. A north-to-south grid gets a negative step, which still
     yields rows counted from 0. */
  g->lat0 = a, g->dlat = (b - a) / (double)last;
  last = g->cols - 1;
  if (nc_get_var1_double(ncid, lonid, &zero, &a) || nc_get_var1_double(ncid, lonid, &last, &b))
    return 1;
  g->lon0 = a, g->dlon = (b - a) / (double)last;
  /* NaN equals nothing, so without the attribute value_at passes every cell through unchanged. */
  if (nc_get_att_float(ncid, varid, "_FillValue", &g->fill)) g->fill = NAN;
  g->data = malloc(sizeof(float) * g->rows * g->cols);
  if (g->data == NULL || nc_get_var_float(ncid, varid, g->data)) return 1;
  nc_close(ncid);
  return 0;
}

/* Returns the position after the number, so a second call continues with the next field, or NULL
   when no number starts here. Exponents are not read. */
static const char *parse(const char *p, double *out) {
  while (*p == ' ' || *p == '\t') p++;
  int neg = 0;
  if (*p == '-' || *p == '+') neg = *p++ == '-';
  double v = 0, scale = 1;
  const char *start = p;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  if (*p == '.')
    for (p++; *p >= '0' && *p <= '9'; p++) v += (scale *= 0.1) * (*p - '0');
  if (p == start) return NULL;
  *out = neg ? -v : v;
  return p;
}

static double value_at(const grid_t *g, long r, long c) {
  float v = g->data[(size_t)r * g->cols + (size_t)c];
  return v == g->fill ? NAN : v;
}

static double sample(const grid_t *g, int bilinear, double lat, double lon) {
  /* Written as a negated range so that a NaN latitude is rejected too. */
  if (!(lat >= -90 && lat <= 90)) return NAN;
  double span = g->dlon * (double)g->cols;
  /* fmod keeps the sign of its first argument, so a negative remainder is moved up by one span
     before it becomes a column. */
  double fc = fmod(lon - g->lon0, span);
  if (fc < 0) fc += span;
  fc /= g->dlon;
  double fr = (lat - g->lat0) / g->dlat;
  long rows = (long)g->rows, cols = (long)g->cols;
  if (!bilinear) {
    /* Rounding can reach cols just west of the first centre; the modulo wraps it: with 360
       columns, 359.7 rounds to 360 and becomes 0. */
    long r = lround(fr), c = lround(fc) % cols;
    if (r < 0) r = 0;
    if (r >= rows) r = rows - 1;
    return value_at(g, r, c);
  }
  if (fr < 0) fr = 0;
  if (fr > (double)(rows - 1)) fr = (double)(rows - 1);
  long r0 = (long)floor(fr), c0 = (long)floor(fc);
  long r1 = r0 + 1 < rows ? r0 + 1 : r0, c1 = (c0 + 1) % cols;
  double wr = fr - (double)r0, wc = fc - (double)c0;
  /* A NaN among the four cells makes the result NaN even where its weight is 0. */
  return value_at(g, r0, c0) * (1 - wr) * (1 - wc) + value_at(g, r0, c1) * (1 - wr) * wc +
         value_at(g, r1, c0) * wr * (1 - wc) + value_at(g, r1, c1) * wr * wc;
}

/* Five decimals, trailing zeros dropped. */
static char *print(char *p, double v) {
  if (isnan(v)) {
    memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (v < 0) *p++ = '-', v = -v;
  /* Works on an integer count of 1e-5 units: 12.05 becomes 1205000, split into 12 and 5000, and
     the loop below prints 0 then 5 and stops once nothing remains. */
  long long s = llround(v * 1e5), ip = s / 100000, fp = s % 100000;
  char tmp[24];
  int n = 0;
  do tmp[n++] = (char)('0' + ip % 10), ip /= 10;
  while (ip);
  while (n) *p++ = tmp[--n];
  if (fp) {
    *p++ = '.';
    for (int k = 10000; k && fp; k /= 10) *p++ = (char)('0' + fp / k), fp %= k;
  }
  return p;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s nearest|bilinear GRID [VAR]\n", argv[0]);
    return 2;
  }
  grid_t g;
  if (load(argv[2], argc > 3 ? argv[3] : "z", &g)) {
    fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 1;
  }
  const int bilinear = strcmp(argv[1], "bilinear") == 0;
  static char in[1 << 16], out[1 << 17];
  size_t have = 0, used = 0;
  for (;;) {
    ssize_t got = read(0, in + have, sizeof in - 1 - have);
    if (got < 0) return 1;
    have += (size_t)got;
    in[have] = '\0';
    char *line = in, *nl;
    while ((nl = memchr(line, '\n', have - (size_t)(line - in))) != NULL) {
      *nl = '\0';
      double lon, lat;
      const char *p = parse(line, &lon);
      if (p == NULL || (p = parse(p, &lat)) == NULL) return 2;
      size_t len = (size_t)(nl - line);
      /* The 40 spare bytes cover the tab, the value and the newline. */
      if (used + len + 40 > sizeof out) {
        if (write(1, out, used) != (ssize_t)used) return 1;
        used = 0;
      }
      memcpy(out + used, line, len);
      used += len;
      out[used++] = '\t';
      used = (size_t)(print(out + used, sample(&g, bilinear, lat, lon)) - out);
      out[used++] = '\n';
      line = nl + 1;
    }
    /* The unfinished last line moves to the front, so the next read completes it. */
    have -= (size_t)(line - in);
    memmove(in, line, have);
    if (got == 0) break;
  }
  if (used && write(1, out, used) != (ssize_t)used) return 1;
  free(g.data);
  return 0;
}
