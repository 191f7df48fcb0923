# Read by ctest after the suites are defined. Every suite that talks to the
# one shared test cluster holds its lock: the slot-moving suite leaves the
# nodes briefly disagreeing, and no other client may meet them then.
foreach(suite IN ITEMS RedisCluster RedisNew)
  list(FIND nb_service_redisdb_test_SUITES ${suite} at)
  if(at GREATER -1)
    set_tests_properties(${suite} PROPERTIES RESOURCE_LOCK redis_cluster)
  endif()
endforeach()
# The cache suites run once per topology; those on the cluster lock it too.
foreach(suite IN LISTS nb_service_cache_test_SUITES)
  if(suite MATCHES "Cluster|^Redis/")
    set_tests_properties(${suite} PROPERTIES RESOURCE_LOCK redis_cluster)
  endif()
endforeach()
