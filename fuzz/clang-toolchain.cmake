# Toolchain of the fuzz build: Debian's clang 19 (clang 14 lacks the C++23 library support the
# code uses, e.g. std::expected), with GCC's OpenMP run time so the OpenMP build of OpenBLAS
# and our loops share libgomp as in the g++ build.
set(CMAKE_C_COMPILER clang-19)
set(CMAKE_CXX_COMPILER clang++-19)

set(_gcc_include /usr/lib/gcc/x86_64-linux-gnu/12/include)
# Only omp.h from GCC's own header folder (the rest of it, intrinsics, belongs to g++), without
# the deallocator form of the malloc attribute that clang does not know.
set(_omp_include ${CMAKE_BINARY_DIR}/omp-include)
if(NOT EXISTS ${_omp_include}/omp.h)
  file(READ ${_gcc_include}/omp.h _omp_text)
  string(REPLACE "__malloc__ (omp_free)," "" _omp_text "${_omp_text}")
  string(REPLACE "__malloc__ (omp_free)" "" _omp_text "${_omp_text}")
  file(WRITE ${_omp_include}/omp.h "${_omp_text}")
endif()
foreach(lang C CXX)
  set(OpenMP_${lang}_FLAGS "-fopenmp=libgomp -isystem ${_omp_include}" CACHE STRING "")
  set(OpenMP_${lang}_LIB_NAMES gomp CACHE STRING "")
endforeach()
set(OpenMP_gomp_LIBRARY /usr/lib/gcc/x86_64-linux-gnu/12/libgomp.so CACHE FILEPATH "")
