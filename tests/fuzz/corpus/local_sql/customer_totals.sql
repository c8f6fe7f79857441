-- Paid orders per customer.
SELECT customer,
       count(*) AS orders,
       round(sum(amount), 2) AS total
FROM raw_orders
WHERE paid = 1
GROUP BY customer
ORDER BY total DESC
