# The test component library, the client program that creates it in a process of
# its own, and what the com and mts tests need of them.
add_library(qvtestcomponent SHARED ${CMAKE_CURRENT_LIST_DIR}/testcomponent/testcomponent.cpp)
target_link_libraries(qvtestcomponent PRIVATE qvplatform)
target_include_directories(qvtestcomponent PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testcomponent)
# A second library exporting the same functions, loaded beside the first.
add_library(qvtestcomponent2 SHARED ${CMAKE_CURRENT_LIST_DIR}/testcomponent/testcomponent2.cpp)
target_link_libraries(qvtestcomponent2 PRIVATE qvplatform)
target_include_directories(qvtestcomponent2 PUBLIC ${CMAKE_CURRENT_LIST_DIR}/testcomponent)

add_executable(qvcomhelper ${CMAKE_CURRENT_LIST_DIR}/testcomponent/comhelper.cpp)
target_link_libraries(qvcomhelper PRIVATE qvplatform)
target_include_directories(qvcomhelper PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testcomponent)

foreach(t platform_com_test platform_mts_test)
  if(TARGET ${t})
    target_include_directories(${t} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testcomponent)
    add_dependencies(${t} qvtestcomponent qvtestcomponent2 qvcomhelper qvregsvr)
  endif()
endforeach()
