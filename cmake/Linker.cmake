# lld where the compiler can use it (scripts/setup installs it): it links each of the build's forty
# programs over the static library in about a third of the CPU time GNU ld takes. -DTOVIK_LLD=OFF
# keeps the system's default linker.
option(TOVIK_LLD "Link with lld when it is installed" ON)
if(TOVIK_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld TOVIK_HAVE_LLD)
  if(TOVIK_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
