# The tests and the benchmarks need packages that the library does not
# (GoogleTest, Google Benchmark). Their options take AUTO, ON or OFF: AUTO
# builds the part where its package is found and leaves it out with one line
# where not; ON requires the package, so that a build that must have the part
# (CI's) fails rather than leave it out.

# varnel_part(<option> <package> <package's name> <part>): sets
# <option>_ENABLED in the caller.
function(varnel_part option package name part)
  set(enabled OFF)
  string(TOUPPER "${${option}}" choice)
  if(choice STREQUAL "AUTO")
    find_package(${package} QUIET)
    if(${package}_FOUND)
      set(enabled ON)
    else()
      message(STATUS "${option}: ${name} not found, so the ${part} are left out (-D${option}=ON requires it)")
    endif()
  elseif(${option})
    # Not REQUIRED: a package hidden with CMAKE_DISABLE_FIND_PACKAGE_<package>
    # then meets this line too, rather than CMake's refusal to disable it.
    find_package(${package})
    if(NOT ${package}_FOUND)
      message(FATAL_ERROR "${option} is ON and requires ${name}, which was not found")
    endif()
    set(enabled ON)
  endif()
  set(${option}_ENABLED ${enabled} PARENT_SCOPE)
endfunction()
