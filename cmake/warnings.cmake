# Applied per target so that generated code and third-party headers stay quiet.
function(dorvan_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(DORVAN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
