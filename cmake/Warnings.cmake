# Applied to our own targets only; third-party headers come in as system includes.
function(tovik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  # With a precompiled header g++ inlines differently and then reports the std::string
  # concatenation inside libstdc++ (std::string(a) + "b") as an overflow, a known false positive
  # of g++ 12 and later that lands on ordinary code at random: these stay warnings, not errors.
  if(TOVIK_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE
      -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=restrict)
  endif()
  if(TOVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
