target_link_libraries(tb-app PUBLIC tb-player)
