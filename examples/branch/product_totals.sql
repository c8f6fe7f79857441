-- A model added on a branch: quantities and takings per product.
SELECT product,
       sum(quantity) AS sold,
       round(sum(amount), 2) AS takings
FROM raw_orders
GROUP BY product
ORDER BY takings DESC
