/* Opening, through HDF5, the very file netCDF holds open. Internal. */
#ifndef BRINDLEWICK_FILE_IDENTITY_H
#define BRINDLEWICK_FILE_IDENTITY_H

#include <hdf5.h>

#include <string>

namespace bw {

// Opens read-only, through HDF5, the file that netCDF opened by the name
// path (as nc_inq_path reports it), and returns its identifier; returns
// H5I_INVALID_HID when it cannot prove the file it opened is that file.
// The proof is the device and inode of the open descriptors: those of
// every HDF5 file open in this process under that name must agree (netCDF
// opened one of them), and the file opened here must have the same. A
// relative name that now leads elsewhere (a chdir since), a file replaced
// under the name, two open files of that name in different folders, or a
// driver other than HDF5's plain POSIX one: no file. Called with
// nc_mutex() held.
hid_t open_file_netcdf_holds(const std::string &path);

}  // namespace bw

#endif
