-- The orders of the sample data (examples/data/orders), inline so the
-- pipeline runs on a fresh service.
SELECT column1 AS order_id, column2 AS customer, column3 AS product,
       column4 AS quantity, column5 AS amount, column6 AS paid
FROM (VALUES
  (1001, 'ada', 'keyboard', 1, 49.90, 1),
  (1002, 'bob', 'mouse', 2, 39.80, 1),
  (1003, 'ada', 'monitor', 1, 219.00, 0),
  (1004, 'cyd', 'cable', 5, 24.95, 1),
  (1005, 'dan', 'keyboard', 1, 49.90, 1),
  (1006, 'bob', 'monitor', 2, 438.00, 1),
  (1007, 'eve', 'mouse', 1, 19.90, 0),
  (1008, 'ada', 'cable', 3, 14.97, 1),
  (1009, 'cyd', 'keyboard', 2, 99.80, 1)
)
