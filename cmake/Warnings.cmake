# Applied to our own targets only; third-party headers come in as system includes.
function(tovik_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(TOVIK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
