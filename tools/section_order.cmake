# cmake -DIN=LIST -DOUT=FILE -P section_order.cmake
# Turns the list of function names (one mangled name a line, '#' comments)
# into gold's section ordering: each function's section under the names
# GCC gives it (plain, start-up, hot), and for a complete-object
# constructor or destructor the base-object one whose section holds both.
file(STRINGS ${IN} names REGEX "^[^#]")
set(out "")
foreach(name IN LISTS names)
  set(variants ${name})
  foreach(pair "C1E;C2E" "D1E;D2E" "C1I;C2I")
    list(GET pair 0 from)
    list(GET pair 1 to)
    string(FIND "${name}" "${from}" at)
    if(NOT at EQUAL -1)
      string(REPLACE "${from}" "${to}" other "${name}")
      list(APPEND variants ${other})
    endif()
  endforeach()
  foreach(v IN LISTS variants)
    string(APPEND out ".text.${v}\n.text.startup.${v}\n.text.hot.${v}\n")
  endforeach()
endforeach()
file(WRITE ${OUT} "${out}")
