# Layers of the tree, enforced by the build (the rule is written in docs/layout.md, "Layers").
#
#   platform  platform/libs/*                  knows nothing of the service
#   tools     tools/pkg/*                      uses platform only
#   service   config, pkg/*, protos, internal/*  uses tools and platform
#   cmd       cmd/*                            uses the service (and what it uses)
#
# There is no include path to the source root. Each layer has an include root in the build tree
# that holds only that layer's top directories (symbolic links), and a library passes its layer's
# root on to whatever links it. So a target sees a layer's headers only by linking a library of
# that layer, and a header of a layer above it is simply not found. Test code (testing/, bench/,
# fuzz/ and the tests beside the code) sees its own directory and what the libraries it links
# pass on.

set(RC_LAYER_ORDER platform tools service cmd)
set(RC_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

function(rc_make_include_root root)
  file(MAKE_DIRECTORY ${RC_INCLUDE_ROOTS}/${root})
  foreach(top IN LISTS ARGN)
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${top} ${RC_INCLUDE_ROOTS}/${root}/${top} SYMBOLIC)
  endforeach()
endfunction()
rc_make_include_root(platform platform)
rc_make_include_root(tools tools)
rc_make_include_root(service config pkg internal)
rc_make_include_root(cmd cmd)
rc_make_include_root(testing testing)
# Benchmarks and fuzz targets see their own shared helpers.
rc_make_include_root(bench bench)
rc_make_include_root(fuzz fuzz)

# The layer of a source directory (relative to the source root), and whether its targets get
# that layer's include root (the generated protobuf code brings its own).
function(rc_layer_of dir out_layer out_root)
  set(root "")
  if(dir MATCHES "^platform(/|$)")
    set(layer platform)
    set(root platform)
  elseif(dir MATCHES "^tools(/|$)")
    set(layer tools)
    set(root tools)
  elseif(dir MATCHES "^protos(/|$)")
    set(layer service)
  elseif(dir MATCHES "^(config|pkg|internal)(/|$)")
    set(layer service)
    set(root service)
  elseif(dir MATCHES "^cmd(/|$)")
    set(layer cmd)
    set(root cmd)
  elseif(dir MATCHES "^testing(/|$)")
    set(layer testing)
    set(root testing)
  elseif(dir MATCHES "^(bench|fuzz)(/|$)")
    set(layer ${CMAKE_MATCH_1})
    set(root ${CMAKE_MATCH_1})
  else()
    message(FATAL_ERROR "${dir}: no layer for this directory (cmake/Layers.cmake)")
  endif()
  set(${out_layer} ${layer} PARENT_SCOPE)
  set(${out_root} "${root}" PARENT_SCOPE)
endfunction()

# Gives every target of a directory (and of its subdirectories) its layer and include root.
function(rc_apply_layer_to_dir absdir)
  file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${absdir})
  rc_layer_of(${dir} layer root)
  get_directory_property(targets DIRECTORY ${absdir} BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set_property(TARGET ${t} PROPERTY RC_LAYER ${layer})
    set_property(GLOBAL APPEND PROPERTY RC_LAYERED_TARGETS ${t})
    if(root STREQUAL "")
      continue()
    endif()
    if(type STREQUAL "EXECUTABLE")
      target_include_directories(${t} PRIVATE ${RC_INCLUDE_ROOTS}/${root})
    elseif(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${t} INTERFACE ${RC_INCLUDE_ROOTS}/${root})
    else()
      target_include_directories(${t} PUBLIC ${RC_INCLUDE_ROOTS}/${root})
    endif()
  endforeach()
  get_directory_property(subdirs DIRECTORY ${absdir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    rc_apply_layer_to_dir(${sub})
  endforeach()
endfunction()

# Links follow the same order: a target of a layer links only libraries of its layer or below,
# and never test code. A test (rc_add_test) may also link the helpers of testing/ and the
# generated protobuf code its stand-ins speak. testing/, bench/ and fuzz/ are test code: they
# may link any layer.
function(rc_check_layer_links)
  get_property(targets GLOBAL PROPERTY RC_LAYERED_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(layer ${t} RC_LAYER)
    list(FIND RC_LAYER_ORDER ${layer} rank)
    if(rank EQUAL -1)
      continue()
    endif()
    get_target_property(is_test ${t} RC_TEST)
    set(deps "")
    foreach(prop LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(v ${t} ${prop})
      if(v)
        list(APPEND deps ${v})
      endif()
    endforeach()
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET ${dep})
        continue()
      endif()
      get_target_property(dep_layer ${dep} RC_LAYER)
      if(NOT dep_layer)
        continue()
      endif()
      list(FIND RC_LAYER_ORDER ${dep_layer} dep_rank)
      if(is_test AND (dep_layer STREQUAL "testing" OR dep STREQUAL "rc_protos"))
        continue()
      endif()
      if(dep_rank EQUAL -1 OR dep_rank GREATER rank)
        message(FATAL_ERROR
          "${t} (layer ${layer}) links ${dep} (layer ${dep_layer}): a layer uses only the layers "
          "below it, and production code never uses test code (docs/layout.md, \"Layers\")")
      endif()
    endforeach()
  endforeach()
endfunction()

# The proof that the include roots hold: for each case, a target linking libraries of one layer
# includes first a header it may see, then one it may not. The test builds it and passes only on
# the compiler's "not found" for the second header, so it fails if the forbidden header is found
# (the rule has rotted) and also if the allowed one is not (the roots are broken).
function(rc_layer_probe name libs allowed forbidden)
  set(src ${CMAKE_BINARY_DIR}/layer-probes/${name}.cpp)
  file(CONFIGURE OUTPUT ${src} CONTENT
    "// Must not compile: see cmake/Layers.cmake.\n#include \"${allowed}\"\n#include \"${forbidden}\"\n")
  add_library(${name} OBJECT EXCLUDE_FROM_ALL ${src})
  target_link_libraries(${name} PRIVATE ${libs})
  string(REPLACE "." "\\." forbidden_re "${forbidden}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target ${name})
  # gcc: "X: No such file or directory"; clang: "'X' file not found".
  set_tests_properties(${name} PROPERTIES
    PASS_REGULAR_EXPRESSION "${forbidden_re}(: No such file or directory|' file not found)"
    RUN_SERIAL TRUE)
endfunction()

function(rc_layer_probes)
  rc_layer_probe(layer_probe_platform_sees_no_tools "rc_logger;rc_s3;rc_consulapi;rc_router;rc_metrics;rc_process"
    platform/libs/logger/logger.h tools/pkg/consul/consul.h)
  rc_layer_probe(layer_probe_tools_sees_no_config "rc_consul;rc_healthcheck_clients;rc_grpcclient;rc_aes"
    tools/pkg/consul/registration.h config/config.h)
  rc_layer_probe(layer_probe_tools_sees_no_internal "rc_consul;rc_healthcheck_clients;rc_grpcclient;rc_aes"
    tools/pkg/consul/consul.h internal/record_converter/metrics/metrics.h)
  rc_layer_probe(layer_probe_tools_sees_no_protos "rc_grpcclient"
    tools/pkg/grpc/grpcclient/connection.h vazureza/vazureza.grpc.pb.h)
  rc_layer_probe(layer_probe_service_sees_no_cmd "rc_app"
    internal/app/app.h cmd/record_converter/flags.h)
  rc_layer_probe(layer_probe_service_sees_no_testing "rc_app;rc_grpc_clients"
    internal/record_converter/metrics/metrics.h testing/consul_standin/standin_process.h)
endfunction()

function(rc_apply_layers)
  foreach(dir IN LISTS ARGN)
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
      rc_apply_layer_to_dir(${CMAKE_SOURCE_DIR}/${dir})
    endif()
  endforeach()
  rc_check_layer_links()
  rc_layer_probes()
endfunction()
