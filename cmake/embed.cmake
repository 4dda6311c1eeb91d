# vexa_embed(target files...) makes a library holding each file's bytes, found
# at run time by file name with `embedded_file(name)` (src/base/embedded.h).
function(vexa_embed target)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/embedded)
  file(MAKE_DIRECTORY ${out_dir})
  set(sources)
  set(index_entries)
  set(decls)
  set(n 0)
  foreach(file ${ARGN})
    get_filename_component(name ${file} NAME)
    set(out ${out_dir}/embedded_${n}.cpp)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=vexa_embedded_${n}
              -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
      DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake VERBATIM)
    list(APPEND sources ${out})
    string(APPEND decls "extern const unsigned char vexa_embedded_${n}[]; extern const unsigned long vexa_embedded_${n}_size;\n")
    string(APPEND index_entries "  {\"${name}\", vexa_embedded_${n}, &vexa_embedded_${n}_size},\n")
    math(EXPR n "${n} + 1")
  endforeach()
  set(index ${out_dir}/embedded_index.cpp)
  file(WRITE ${index}.in
"#include <cstring>\n#include \"base/embedded.h\"\n${decls}namespace vexa {\nnamespace {\nstruct Entry { const char* name; const unsigned char* data; const unsigned long* size; };\nconst Entry entries[] = {\n${index_entries}  {nullptr, nullptr, nullptr}};\n}\nstd::span<const unsigned char> embedded_file(std::string_view name) {\n  for (const Entry* e = entries; e->name; ++e)\n    if (name == e->name) return {e->data, static_cast<std::size_t>(*e->size)};\n  return {};\n}\n}  // namespace vexa\n")
  configure_file(${index}.in ${index} COPYONLY)
  add_library(${target} STATIC ${sources} ${index})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
