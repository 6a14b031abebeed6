SELECT 'x' /*! INTO OUTFILE '/tmp/f' */;
/*!40101 SET NAMES utf8 */;
DELETE FROM t /*!99999 WHERE id = 1 */;
SELECT 1 /*M!100100 , 2 */ FROM t;
SELECT 1 /*!; DROP TABLE t */;
/*! SELECT '*/' /* x */ */ SELECT 2;
SELECT 1 /*!50001