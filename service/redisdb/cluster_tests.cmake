# Read by ctest after the suites are defined. Every suite that talks to the
# one shared test cluster holds its lock: the slot-moving suite leaves the
# nodes briefly disagreeing, and no other client may meet them then.
foreach(suite IN ITEMS RedisCluster RedisNew)
  list(FIND nb_service_redisdb_test_SUITES ${suite} at)
  if(at GREATER -1)
    set_tests_properties(${suite} PROPERTIES RESOURCE_LOCK redis_cluster)
  endif()
endforeach()
