# Project-wide warning set, applied per target through tavrel_warnings().
function(tavrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wnon-virtual-dtor
                                           -Wold-style-cast -Woverloaded-virtual)
  if(TAVREL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    # An SDK newer than the one the sources were written against may deprecate a call they
    # make: the build shows it and goes on.
    if(APPLE)
      target_compile_options(${target} PRIVATE -Wno-error=deprecated-declarations)
    endif()
  endif()
endfunction()
