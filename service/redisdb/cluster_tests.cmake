# Read by ctest after the discovered tests are defined.
set_tests_properties(
  RedisCluster.KeysSpreadOverEveryMaster
  RedisCluster.PipelineIsGroupedPerNode
  RedisCluster.FollowsAskAndMovedWhileASlotMigrates
  PROPERTIES RESOURCE_LOCK redis_cluster)
