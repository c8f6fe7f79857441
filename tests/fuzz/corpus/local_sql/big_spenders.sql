-- The report: customers above the threshold, marked with the report's owner.
SELECT customer, orders, total, :report_owner AS report_owner
FROM shop.customer_totals
WHERE total >= :min_total
