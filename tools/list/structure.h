// A netCDF file's structure read once into plain values: groups, types,
// dimensions, variables, attributes with their decoded values, and each
// variable's storage. The listing writers (CDL, JSON, template) print from
// it and make no netCDF call of their own.
#ifndef BRINDLEWICK_TOOLS_LIST_STRUCTURE_H
#define BRINDLEWICK_TOOLS_LIST_STRUCTURE_H

#include <netcdf.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace bwcli {
namespace listing {

// The values of one attribute, or of one vlen element or compound field.
// Atomic numbers sit in ints (signed types and enums), uints (unsigned
// types) or reals (float, double); char data in text; strings in strings
// (null marks a NULL string); opaque values as their bytes in opaque;
// vlen and compound values in items (one Values per vlen element; for a
// compound, one Values per field of each element, element after element).
struct Values {
  nc_type type = NC_NAT;
  size_t count = 0;
  std::string text;
  std::vector<long long> ints;
  std::vector<unsigned long long> uints;
  std::vector<double> reals;
  std::vector<std::string> strings;
  std::vector<char> null;
  std::vector<std::string> opaque;
  std::vector<Values> items;
};

struct Attribute {
  std::string name;
  Values values;  // values.type is the attribute's type, values.count its length
};

struct Field {
  std::string name;
  nc_type type = NC_NAT;
  size_t offset = 0;
  std::vector<int> dims;  // array shape, empty for a scalar field
};

struct Member {
  std::string name;
  long long value = 0;
};

// A user-defined type: class NC_ENUM, NC_OPAQUE, NC_VLEN or NC_COMPOUND.
struct Type {
  nc_type id = NC_NAT;
  std::string name, group;  // group: the full path of the group defining it
  int cls = 0;
  size_t size = 0;
  nc_type base = NC_NAT;  // enum and vlen base type
  std::vector<Field> fields;
  std::vector<Member> members;
};

struct Dimension {
  int id = -1;
  std::string name;
  size_t length = 0;
  bool unlimited = false;
};

// How a variable is stored (netCDF-4 files only; known is false otherwise).
struct Storage {
  bool known = false;
  int layout = NC_CONTIGUOUS;  // NC_CONTIGUOUS, NC_CHUNKED or NC_COMPACT
  std::vector<size_t> chunks;
  bool shuffle = false, fletcher32 = false, no_fill = false;
  int deflate_level = -1;  // -1: not deflated
  int endianness = -1;     // NC_ENDIAN_LITTLE or NC_ENDIAN_BIG; -1: not meaningful
  // Filters other than deflate, shuffle and Fletcher-32: id and parameters.
  std::vector<std::vector<unsigned>> filters;
};

struct Variable {
  std::string name;
  nc_type type = NC_NAT;
  std::vector<int> dimids;
  // Each dimension as the listing names it: its name, or its full path when
  // the name seen from this group means another dimension.
  std::vector<std::string> dim_names;
  std::vector<Attribute> atts;
  Storage storage;
};

struct Group {
  std::string name, path;  // path: "/" for the root, "/a/b" below it
  std::vector<Type> types;
  std::vector<Dimension> dims;
  std::vector<Variable> vars;
  std::vector<Attribute> atts;
  std::vector<Group> groups;
};

// The file-level facts ncdump -s shows as global attributes.
struct FileFacts {
  int format = 0;  // NC_FORMAT_CLASSIC ... NC_FORMAT_NETCDF4_CLASSIC
  bool has_properties = false, has_superblock = false, has_isnetcdf4 = false;
  std::string properties;
  int superblock = 0, isnetcdf4 = 0;
};

struct File {
  std::string name;  // the dataset name: the file name without folder and extension
  FileFacts facts;
  Group root;
  std::map<nc_type, Type> types;  // every user-defined type of the file, by id
  std::map<int, Dimension> dims;  // every dimension of the file, by id

  const Type *user_type(nc_type id) const;
};

// Reads the subtree of group gid of the open file ncid (path names it in
// messages), with each variable's storage when storage is set (reading it
// makes HDF5 open every variable). Each dimension's length is read once, in
// its own group. Any netCDF failure ends the run with status 1 and a line
// naming path.
void read_file(int ncid, int gid, const std::string &path, bool storage, File *out);

// The CDL name of an atomic or user-defined type ("float", "cloud_t").
std::string type_name(const File &f, nc_type type);

// The dataset name ncdump gives a path: its last component without the
// last extension.
std::string dataset_name(const std::string &path);

}  // namespace listing
}  // namespace bwcli

#endif
